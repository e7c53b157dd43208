#pragma once

#include <string>

namespace platform {

// The client's per-user data folder, where its update.log lives, for programs without
// Qt: %APPDATA%\Halvenor\VelmoraOrvex on Windows, elsewhere $XDG_DATA_HOME (or
// ~/.local/share) followed by /Halvenor/VelmoraOrvex. Empty when there is no home.
std::string userDataFolder();

} // namespace platform
