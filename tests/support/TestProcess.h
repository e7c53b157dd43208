#pragma once

#include <QtGlobal>

// Other processes by their id, as the tests see them from outside.
namespace TestProcess {

// True while the process exists (a zombie not yet reaped counts as gone on Windows only).
bool isRunning(qint64 pid);
// Ends the process at once, without giving it a chance to clean up.
void killHard(qint64 pid);

} // namespace TestProcess
