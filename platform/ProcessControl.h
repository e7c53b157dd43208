#pragma once

namespace platform {

// Ends the process at once with the given exit code, without running
// static destructors or Qt's shutdown (the updater takes over from here).
[[noreturn]] void exitProcess(int code);

// The calling thread's last system error code (GetLastError, errno elsewhere).
unsigned long lastErrorCode();

// Asks the system to kill the calling process when its parent ends, where the system
// offers that (Linux); elsewhere does nothing. Safe between fork and exec, where a
// child program is started with it so that it does not outlive a killed client.
void endWithParent();

} // namespace platform
