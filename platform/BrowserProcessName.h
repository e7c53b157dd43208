#pragma once

#include <string>

namespace platform {

// The process name a browser window is recognised by: the last component of the
// image path, lower-cased, cut before the first ".exe" when longer than 3 characters.
std::wstring browserProcessName(const std::wstring &imagePath);

// True when the derived name is exactly one of the known browser process names.
bool isBrowserProcessName(const std::wstring &name);

} // namespace platform
