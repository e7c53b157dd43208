/*
 * Starts a title bar drag by posing as a press on the caption at the current cursor position.
 */
#include "platform/WindowDrag.h"

#include <windows.h>

namespace platform {

bool startNativeWindowDrag(std::uintptr_t nativeHandle)
{
    // The pressed window may hold the mouse capture, which would keep the move loop from getting
    // the mouse.
    ReleaseCapture();
    POINT cursor{};
    GetCursorPos(&cursor);
    SendMessageW(reinterpret_cast<HWND>(nativeHandle), WM_NCLBUTTONDOWN, HTCAPTION,
                 MAKELPARAM(cursor.x, cursor.y));
    return true;
}

} // namespace platform
