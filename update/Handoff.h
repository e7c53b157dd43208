#pragma once

#include <QString>
#include <QStringList>

// What the shell gives the external updater: the list of staged files and its
// command line.
namespace Handoff {

// Writes one relative path per line, UTF-8, in text mode (so CR LF on Windows), every
// line ending in a line break; replaces any older file. False when the file cannot be
// opened for writing.
bool writeDeltaList(const QString &listPath, const QStringList &paths);

// The updater's five arguments: the shell's process id, the staging folder, the
// application folder (both in native form), the program's file name, and the list
// file's native path.
QStringList updaterArguments(qint64 processId, const QString &stagingDir, const QString &appDir,
                             const QString &programName, const QString &listPath);

} // namespace Handoff
