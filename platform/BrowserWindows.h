#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A visible top-level window of a browser process.
struct BrowserWindow
{
    std::uintptr_t handle = 0;
    std::wstring title;
};

// Visible top-level browser windows in stacking order, topmost first.
// The stand-in for systems without Win32 lists none.
std::vector<BrowserWindow> listBrowserWindows();

// Lets any process take the foreground, so a browser may bring itself forward.
void allowAnyProcessForeground();

// Restores the window if it is minimised, then makes it the foreground window.
void raiseWindow(std::uintptr_t handle);

} // namespace platform
