#pragma once

namespace platform {

// Ends the process at once with the given exit code, without running
// static destructors or Qt's shutdown (the updater takes over from here).
[[noreturn]] void exitProcess(int code);

// The calling thread's last system error code (GetLastError, errno elsewhere).
unsigned long lastErrorCode();

} // namespace platform
