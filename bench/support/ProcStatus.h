#pragma once

#include <QString>

// A size line of a /proc/<pid>/status file ("VmRSS:", "VmHWM:" ...) in KiB; 0 when
// the file or the line is missing.
qint64 procStatusKiB(const QString &statusFile, const char *field);
