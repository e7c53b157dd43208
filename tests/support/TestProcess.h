#pragma once

#include <QString>
#include <QtGlobal>

// Other processes by their id, as the tests see them from outside.
//
// An id noted a while ago may name another process by now: on a busy machine Linux
// hands out every id again within minutes, and Wine's ids come round too. The calls
// that take a folder only see or touch a process whose program file lies within it,
// so that a test never ends, or waits on, a process of somebody else.
namespace TestProcess {

// True while the process exists (a zombie not yet reaped counts as gone on Windows only).
bool isRunning(qint64 pid);
// True once nothing of the process is left: reaped on Linux; on Windows its process
// object freed, and with it every handle the process held (Wine frees them a moment
// after a killed process has ended).
bool isGone(qint64 pid);
// True while the process runs a program from within folder.
bool runsFrom(qint64 pid, const QString &folder);
// Ends the process at once, without giving it a chance to clean up, when it runs a
// program from within folder. True when it was ended here.
bool killIfFrom(qint64 pid, const QString &folder);

} // namespace TestProcess
