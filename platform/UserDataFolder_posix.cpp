/*
 * Works out the data folder from the environment, then the user database, without creating it.
 */
#include "platform/UserDataFolder.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace platform {

std::string userDataFolder()
{
    std::string base;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // A relative value is ignored, as the XDG rules require, and the home folder is used instead.
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        std::string homeFolder = home && home[0] ? home : "";
        if (homeFolder.empty()) {
            // Reached only when HOME is unset or empty; the entry belongs to the C library and is
            // not freed.
            if (const passwd *entry = ::getpwuid(::getuid()))
                homeFolder = entry->pw_dir ? entry->pw_dir : "";
        }
        if (homeFolder.empty())
            return {};
        base = homeFolder + "/.local/share";
    }
    return base + "/Halvenor/VelmoraOrvex";
}

} // namespace platform
