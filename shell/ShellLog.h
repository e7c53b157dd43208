#pragma once

#include <QString>
#include <QStringList>

// The shell's diagnostic log: today's lines only, at most two files of about 1 MiB.
// Every call opens, appends one line and closes; nothing is kept in memory.

void appendShellLog(const QString &message);
QString shellLogPath();
// Files for the log upload, older first; shell.log is always listed.
QStringList shellLogFiles();
