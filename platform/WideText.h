#pragma once

#include <string>

// UTF-8 <-> UTF-16 for the Win32 side of the platform layer.
namespace platform {

std::wstring wideText(const std::string &utf8);
// A path for the wide Win32 calls: UTF-16 with "\" between folder parts; empty when
// the name is not UTF-8.
std::wstring widePath(const std::string &utf8);
std::string utf8Text(const std::wstring &wide);

} // namespace platform
