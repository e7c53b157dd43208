#include "platform/BrowserWindows.h"

namespace platform {

// Without Win32 there is no portable way to find another program's windows;
// the opener then simply raises nothing.
std::vector<BrowserWindow> listBrowserWindows()
{
    return {};
}

void allowAnyProcessForeground()
{
}

void raiseWindow(std::uintptr_t)
{
}

} // namespace platform
