#pragma once

#include <QByteArray>
#include <QString>

// Bytes that no compression or delta can shorten.
QByteArray randomBytes(qint64 size);
// A file of size random bytes, written in blocks of 1 MiB, its folder created; true
// when every byte was written.
bool writeRandomFile(const QString &path, qint64 size);
