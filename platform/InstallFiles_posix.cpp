/*
 * Offers path helpers and one-shot file operations over POSIX calls, with nothing held open or
 * remembered between calls. Failures go through failWith, which turns errno into *error, so code
 * that cleans up after a failure saves errno first and puts it back. Durable writes chain
 * writeAll, fsync, rename and flushFolder in that order. Type and existence checks use lstat, so a
 * symbolic link counts as itself and not as its target.
 */
#include "platform/InstallFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace platform {

namespace {

bool failWith(unsigned long *error)
{
    if (error)
        *error = static_cast<unsigned long>(errno);
    return false;
}

// write(2) may take fewer bytes than asked: with 10 bytes and a result of 4, data moves on by 4
// and 6 remain for the next turn. A call interrupted by a signal is repeated, and on failure errno
// is left for the caller's failWith.
bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool syncPath(const std::string &path, int flags, unsigned long *error)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return failWith(error);
    const bool ok = ::fsync(fd) == 0;
    // close() may overwrite errno, so the result of fsync is kept across it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok || failWith(error);
}

} // namespace

bool isAbsolutePath(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

std::string normalizedPath(const std::string &path)
{
    std::string out = path;
    // "/opt/app//" becomes "/opt/app", while the size test keeps "/" from turning into an empty
    // string.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// "/opt/app" gives "/opt", "/opt" gives "/", and a bare "app" gives ".". "/" is its own parent,
// which is how makeFolderPath knows where to stop.
std::string parentFolder(const std::string &path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string joinPath(const std::string &folder, const std::string &relative)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + relative;
    return folder + "/" + relative;
}

PathKind pathKind(const std::string &path, unsigned long *error)
{
    struct stat st;
    // Any lstat failure is reported as Missing, a denied folder on the way included; *error tells
    // the cases apart.
    if (::lstat(path.c_str(), &st) != 0) {
        failWith(error);
        return PathKind::Missing;
    }
    if (S_ISREG(st.st_mode))
        return PathKind::File;
    if (S_ISDIR(st.st_mode))
        return PathKind::Folder;
    return PathKind::Other;
}

bool fileSize(const std::string &path, std::uint64_t *size, unsigned long *error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return failWith(error);
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}


bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error)
{
    // f_bavail counts blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000. The cast comes first so that the product is computed in 64 bits.
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0)
        return failWith(error);
    *bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}


bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error)
{
    // The temporary lies beside the target so that the rename stays within one file system and
    // swaps old content for new in one step. Its data is flushed before the rename; otherwise a
    // power cut could leave the final name on incomplete data.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failWith(error);
    if (!writeAll(fd, content.data(), content.size()) || ::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = saved;
        return failWith(error);
    }
    // A close error counts as a failed write, and the || then skips the rename, leaving the old
    // file in place.
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return failWith(error);
    }
    return flushFolder(parentFolder(path), error);
}


bool flushFolder(const std::string &path, unsigned long *error)
{
    return syncPath(path, O_RDONLY | O_DIRECTORY, error);
}

bool moveFile(const std::string &from, const std::string &to, bool replace, unsigned long *error)
{
    if (!replace) {
        // rename(2) replaces silently; a target that appeared since the plan is an error.
        struct stat st;
        if (::lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return failWith(error);
        }
    }
    return ::rename(from.c_str(), to.c_str()) == 0 || failWith(error);
}


bool isTransientFileError(unsigned long)
{
    // Nothing here holds a file against renames the way Windows scanners do.
    return false;
}




bool appendToFile(const std::string &path, const std::string &text, unsigned long *error)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return failWith(error);
    const bool ok = writeAll(fd, text.data(), text.size());
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok || failWith(error);
}

bool fileNamesIgnoreCase()
{
    return false;
}

bool makeFolder(const std::string &path, unsigned long *error)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    // errno is tested before pathKind makes its own system call. A file or a link under that name
    // is still a failure.
    if (errno == EEXIST && pathKind(path, nullptr) == PathKind::Folder)
        return true;
    return failWith(error);
}

// Climbs until it meets an existing folder, then creates on the way back: with just "/opt"
// present, "/opt/a/b" makes "/opt/a" and then "/opt/a/b".
bool makeFolderPath(const std::string &path, unsigned long *error)
{
    if (pathKind(path, nullptr) == PathKind::Folder)
        return true;
    const std::string parent = parentFolder(path);
    if (parent != path && parent != "." && !makeFolderPath(parent, error))
        return false;
    return makeFolder(path, error);
}


bool removeEmptyFolder(const std::string &path, unsigned long *error)
{
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return failWith(error);
}



} // namespace platform
