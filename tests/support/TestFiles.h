#pragma once

#include <QByteArray>
#include <QString>

// The line end the product's text-mode writes store: CR LF on Windows, LF elsewhere.
#ifdef Q_OS_WIN
inline const QByteArray kTextEol = QByteArrayLiteral("\r\n");
#else
inline const QByteArray kTextEol = QByteArrayLiteral("\n");
#endif

// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString &path);
// The whole file, or "<unreadable>", so that a missing file never passes for an empty one.
QByteArray readFileOrMark(const QString &path);
// Writes the file whole, creating its folder; true when every byte was written.
bool writeFile(const QString &path, const QByteArray &content);

// The bsdtar argument, for an archive made in `folder`, that adds the entry `name`: a
// symbolic link to `target`. On Windows a program cannot count on making a symbolic
// link (QFile::link makes a shortcut file), so there bsdtar takes the entry from a
// description in mtree form beside `folder`. Empty when it could not be made.
QString archiveLinkEntry(const QString &folder, const QString &name, const QString &target);
