#include "platform/NetworkIsolation.h"

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

#ifdef __linux__
namespace {

// Where a name look-up could leave by a local socket rather than the network.
const char *const kNameCaches[] = {"/run/nscd", "/var/run/nscd", "/run/systemd/resolve"};

bool writeAll(const char *path, const char *text, int length)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text, length) == length;
    ::close(fd);
    return written;
}

// "<id> <id> 1\n" into buffer, without the C library's formatting (not safe after fork).
int idMapLine(unsigned long id, char *buffer)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = char('0' + id % 10);
        id /= 10;
    } while (id);
    int at = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = count - 1; k >= 0; --k)
            buffer[at++] = digits[k];
        buffer[at++] = ' ';
    }
    buffer[at++] = '1';
    buffer[at++] = '\n';
    return at;
}

bool mapOwnIds(uid_t uid, gid_t gid)
{
    char line[64];
    if (!writeAll("/proc/self/setgroups", "deny", 4))
        return false;
    int length = idMapLine(uid, line);
    if (!writeAll("/proc/self/uid_map", line, length))
        return false;
    length = idMapLine(gid, line);
    return writeAll("/proc/self/gid_map", line, length);
}

} // namespace
#endif

bool enterOwnNetwork()
{
#ifdef __linux__
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // Root makes the namespaces itself; anyone else only inside a user namespace.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
            return false;
        // Unmapped, the process would see itself as the overflow user, and name the
        // office's pipe after that user rather than after the client's.
        if (!mapOwnIds(uid, gid))
            return false;
    }
    // Mounts made here stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char *cache : kNameCaches) {
        struct stat info;
        if (::lstat(cache, &info) == 0 && S_ISDIR(info.st_mode)
            && ::mount("none", cache, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
            return false;
    }
    return true;
#else
    return false;
#endif
}

} // namespace platform
