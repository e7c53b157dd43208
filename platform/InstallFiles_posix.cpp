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
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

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

bool sameVolume(const std::string &a, const std::string &b, bool *same, unsigned long *error)
{
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return failWith(error);
    *same = sa.st_dev == sb.st_dev;
    return true;
}

bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error)
{
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0)
        return failWith(error);
    *bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

bool readWholeFile(const std::string &path, std::string *content, unsigned long *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failWith(error);
    content->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return failWith(error);
        }
        if (n == 0)
            break;
        content->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error)
{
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
    if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return failWith(error);
    }
    return flushFolder(parentFolder(path), error);
}

bool flushFile(const std::string &path, unsigned long *error)
{
    return syncPath(path, O_RDONLY, error);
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

bool flushFiles(const std::vector<std::string> &paths, std::vector<std::string> *held, std::string *failed,
                unsigned long *error)
{
    held->clear();
    // In groups, so that the open files stay well below the descriptor limit.
    constexpr std::size_t kGroup = 256;
    for (std::size_t first = 0; first < paths.size(); first += kGroup) {
        const std::size_t last = std::min(paths.size(), first + kGroup);
        std::vector<int> fds;
        bool ok = true;
        for (std::size_t i = first; i < last && ok; ++i) {
            const int fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                failWith(error);
                *failed = paths[i];
                ok = false;
                break;
            }
            fds.push_back(fd);
#ifdef __linux__
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (ok && ::fdatasync(fds[k]) != 0) {
                failWith(error);
                *failed = paths[first + k];
                ok = false;
            }
            ::close(fds[k]);
        }
        if (!ok)
            return false;
    }
    return true;
}

bool isTransientFileError(unsigned long)
{
    // Nothing here holds a file against renames the way Windows scanners do.
    return false;
}

bool prepareForMove(const std::string &path, unsigned long *error)
{
#ifdef __linux__
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return failWith(error);
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        errno = EPERM;
        return failWith(error);
    }
#endif
    if (::access(parentFolder(path).c_str(), W_OK) != 0)
        return failWith(error);
    return true;
}

bool copyPermissions(const std::string &from, const std::string &to, unsigned long *error)
{
    struct stat st;
    // The access bits only: set-id bits of the old file are not handed to new content.
    if (::stat(from.c_str(), &st) != 0 || ::chmod(to.c_str(), st.st_mode & 0777) != 0)
        return failWith(error);
    return true;
}

bool probeFolder(const std::string &folder, unsigned long *error)
{
    const std::string probe = joinPath(folder, ".orvex-update-probe");
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failWith(error);
    ::close(fd);
    if (::unlink(probe.c_str()) != 0)
        return failWith(error);
    return true;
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
    if (errno == EEXIST && pathKind(path, nullptr) == PathKind::Folder)
        return true;
    return failWith(error);
}

bool makeFolderPath(const std::string &path, unsigned long *error)
{
    if (pathKind(path, nullptr) == PathKind::Folder)
        return true;
    const std::string parent = parentFolder(path);
    if (parent != path && parent != "." && !makeFolderPath(parent, error))
        return false;
    return makeFolder(path, error);
}

bool removeFile(const std::string &path, unsigned long *error)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return failWith(error);
}

bool removeEmptyFolder(const std::string &path, unsigned long *error)
{
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return failWith(error);
}

bool removeTree(const std::string &path, unsigned long *error)
{
    unsigned long ignored;
    const PathKind kind = pathKind(path, &ignored);
    if (kind == PathKind::Missing)
        return true;
    if (kind != PathKind::Folder)
        return removeFile(path, error);
    std::vector<std::string> names;
    if (!listFolder(path, &names, error))
        return false;
    bool ok = true;
    for (const std::string &name : names)
        ok = removeTree(joinPath(path, name), error) && ok;
    return removeEmptyFolder(path, error) && ok;
}

bool listFolder(const std::string &path, std::vector<std::string> *names, unsigned long *error)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return failWith(error);
    names->clear();
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names->push_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

} // namespace platform
