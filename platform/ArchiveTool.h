#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform {

// The program that lists and unpacks the full update package (a zip archive): the
// tar of Windows itself, or bsdtar elsewhere (GNU tar cannot read zip).
std::wstring archiveToolProgram();

// Variables the program's environment must carry so that it reads and prints entry
// names as UTF-8; without them bsdtar skips every name it cannot convert.
std::vector<std::pair<std::wstring, std::wstring>> archiveToolEnvironment();

} // namespace platform
