#pragma once

#include <cstdint>

// The main window as the bridge acts on it for the page. The window itself lives in
// web/; the bridge knows only these operations.
class WindowControl
{
public:
    virtual ~WindowControl() = default;

    virtual void minimize() = 0;
    virtual void close() = 0;
    // The native handle of the window, made on first use; 0 when the window is gone.
    virtual std::uintptr_t nativeHandle() = 0;
    // Moves the window with the cursor through the windowing system, for platforms
    // without a native move call.
    virtual void startSystemMove() = 0;
};
