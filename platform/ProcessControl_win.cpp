#include "platform/ProcessControl.h"

#include <windows.h>

namespace platform {

void exitProcess(int code)
{
    ExitProcess(static_cast<UINT>(code));
}

unsigned long lastErrorCode()
{
    return GetLastError();
}

void endWithParent()
{
    // Windows has no such request of a process for itself.
}

} // namespace platform
