#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The shell's diagnostic log: today's lines only, at most two files of about 1 MiB.
// Every call opens, appends one line and closes; nothing is kept in memory. A message
// longer than kLogLineMaxChars (core/LogText.h) is cut there.

void appendShellLog(const QString &message);
QString shellLogPath();
// Files for the log upload, older first; shell.log is always listed.
QStringList shellLogFiles();

// Called after shell.log has become shell.log.old, so that whoever remembers how much
// of shell.log it has read can carry that over. One handler; an empty one removes it.
void setShellLogRotationHandler(std::function<void()> handler);
