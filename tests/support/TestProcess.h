#pragma once

#include <QtGlobal>

// Other processes by their id, as the tests see them from outside.
namespace TestProcess {

// True while the process exists (a zombie not yet reaped counts as gone on Windows only).
bool isRunning(qint64 pid);
// True once nothing of the process is left: reaped on Linux; on Windows its process
// object freed, and with it every handle the process held (Wine frees them a moment
// after a killed process has ended).
bool isGone(qint64 pid);
// Ends the process at once, without giving it a chance to clean up.
void killHard(qint64 pid);

} // namespace TestProcess
