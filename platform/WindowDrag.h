#pragma once

#include <cstdint>

namespace platform {

// Hands the window to the system's move loop as if its title bar had been pressed.
// Returns false where the system has no such call; the caller then uses Qt's own
// QWindow::startSystemMove.
bool startNativeWindowDrag(std::uintptr_t nativeHandle);

} // namespace platform
