#pragma once

#include <QString>
#include <QtGlobal>

// Other processes by their id, as the tests see them from outside.
//
// An id noted a while ago may name another process by now: on a busy machine Linux
// hands out every id again within minutes, and Wine's ids come round too.
namespace TestProcess {

// True while the process exists (a zombie not yet reaped counts as gone on Windows only).
bool isRunning(qint64 pid);
// True once nothing of the process is left: reaped on Linux; on Windows its process
// object freed, and with it every handle the process held (Wine frees them a moment
// after a killed process has ended).
bool isGone(qint64 pid);
// Ends the process at once, without giving it a chance to clean up, when it runs a
// program from within folder, so that a test never ends a process of somebody else.
// True when it was ended here.
bool killIfFrom(qint64 pid, const QString &folder);

} // namespace TestProcess
