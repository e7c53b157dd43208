#include "platform/ClientChannel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// A folder of this user's that nobody else may enter, never reached through a link.
bool isPrivateFolder(const std::string &folder)
{
    struct stat info;
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()
           && (info.st_mode & 077) == 0;
}

} // namespace

std::string clientChannelName(const std::string &dataFolder, unsigned long *error)
{
    if (dataFolder.empty()) {
        *error = ENOENT;
        return {};
    }
    // One channel per data folder: the lock it pairs with lives there.
    unsigned long hash = 5381;
    for (const unsigned char c : dataFolder)
        hash = (hash * 33) ^ c;
    char name[40];
    std::snprintf(name, sizeof name, "velmora-orvex-%08lx.sock", hash & 0xffffffffUL);
    const auto fits = [&name](const std::string &folder) {
        return folder.size() + 1 + std::strlen(name) < sizeof(sockaddr_un{}.sun_path);
    };

    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && fits(runtime) && isPrivateFolder(runtime))
        return std::string(runtime) + "/" + name;
    // A socket's path has room for about a hundred bytes: a data folder deep down (a
    // long home folder) gives way to a folder of this user's in the temporary folder.
    std::string folder = dataFolder + "/run";
    if (!fits(folder)) {
        const char *temp = std::getenv("TMPDIR");
        const std::string base = temp && temp[0] == '/' && std::strlen(temp) < 64 ? temp : "/tmp";
        folder = base + "/velmora-orvex-" + std::to_string(::geteuid());
        if (!fits(folder)) {
            *error = ENAMETOOLONG;
            return {};
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = static_cast<unsigned long>(errno);
        return {};
    }
    // Made by someone else first, or opened to others: not a place to trust.
    if (!isPrivateFolder(folder)) {
        *error = EPERM;
        return {};
    }
    return folder + "/" + name;
}

bool channelPeerIsThisUser(std::intptr_t descriptor, bool)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0
           && size == sizeof peer && peer.uid == ::geteuid();
}

void allowChannelPeerForeground(std::intptr_t)
{
}

} // namespace platform
