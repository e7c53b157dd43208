#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// SHA-256 digests as 64 lower-case hexadecimal digits, computed by the system's crypto
// library. Files are read in 64 KiB chunks and never held whole.

// The digest of a file's content, or an empty text when it cannot be opened for reading.
QString fileSha256Hex(const QString &path);
// The digest of what is left to read of an open device, read until no more data comes
// or a read fails.
QString deviceSha256Hex(QIODevice &device);
// The digest of bytes in memory.
QString sha256Hex(const QByteArray &bytes);
