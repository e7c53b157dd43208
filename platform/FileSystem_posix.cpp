#include "platform/FileSystem.h"

#include "platform/FileOperations.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

bool failWith(unsigned long *error)
{
    if (error)
        *error = static_cast<unsigned long>(errno);
    return false;
}

} // namespace

bool isAbsolutePath(const std::string &path)
{
    return !path.empty() && path[0] == '/';
}

bool isRootPath(const std::string &path)
{
    return path == "/";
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

bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error)
{
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0)
        return failWith(error);
    *bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
}

bool flushFolder(const std::string &path, unsigned long *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWith(error);
    unsigned long code = 0;
    const bool ok = systemFileOperations().flushFile(fd, &code);
    ::close(fd);
    if (!ok && error)
        *error = code;
    return ok;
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
    unsigned long code = 0;
    const bool ok = systemFileOperations().writeFile(fd, text.data(), text.size(), &code);
    ::close(fd);
    if (!ok && error)
        *error = code;
    return ok;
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

bool removeEmptyFolder(const std::string &path, unsigned long *error)
{
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT)
        return true;
    return failWith(error);
}

namespace {

// What a failed rename over the target means for the caller.
ReplaceOutcome renameOutcome(unsigned long code)
{
    switch (int(code)) {
    case ENOENT:
        return ReplaceOutcome::SourceMissing;
    case EISDIR:
    case ENOTEMPTY:
    case EEXIST:
    case EBUSY:
    case EPERM:
    case EACCES:
    case ETXTBSY:
    case EROFS:
        return ReplaceOutcome::TargetBusy;
    default:
        return ReplaceOutcome::Failed;
    }
}

} // namespace

ReplaceOutcome replaceFile(const std::string &source, const std::string &target, unsigned long *error)
{
    struct stat sourceInfo;
    if (::lstat(source.c_str(), &sourceInfo) != 0 || S_ISDIR(sourceInfo.st_mode)) {
        failWith(error);
        return ReplaceOutcome::SourceMissing;
    }
    // rename() would replace an empty folder; a folder is never ours to replace.
    struct stat targetInfo;
    const bool targetExists = ::lstat(target.c_str(), &targetInfo) == 0;
    if (targetExists && S_ISDIR(targetInfo.st_mode)) {
        errno = EISDIR;
        failWith(error);
        return ReplaceOutcome::TargetBusy;
    }
    // The new content takes the old file's place and so its permissions: a file the user
    // kept private stays private. Owner and group follow where we may set them (as root).
    if (targetExists && S_ISREG(targetInfo.st_mode)) {
        if ((sourceInfo.st_mode & 07777) != (targetInfo.st_mode & 07777)
            && ::chmod(source.c_str(), targetInfo.st_mode & 07777) != 0) {
            failWith(error);
            return errno == ENOENT ? ReplaceOutcome::SourceMissing : ReplaceOutcome::Failed;
        }
        if ((sourceInfo.st_uid != targetInfo.st_uid || sourceInfo.st_gid != targetInfo.st_gid)
            && ::chown(source.c_str(), targetInfo.st_uid, targetInfo.st_gid) != 0) {
            // Only the group may be ours to give; the owner stays who saves.
            (void)::chown(source.c_str(), uid_t(-1), targetInfo.st_gid);
        }
    }

    FileOperations &operations = fileOperations();
    unsigned long code = 0;
    if (!operations.renameFile(source, target, &code)) {
        if (error)
            *error = code;
        return renameOutcome(code);
    }
    // The new name is durable only once the folder's entry is on the disk too. The
    // replacement has happened either way; a folder that cannot be flushed changes
    // nothing for the caller.
    operations.flushFolder(parentFolder(target));
    return ReplaceOutcome::Replaced;
}

RegularFileRead readRegularFile(const std::string &path, std::size_t maxBytes, std::string *content)
{
    content->clear();
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for its writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? RegularFileRead::Missing : RegularFileRead::Failed;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return RegularFileRead::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return RegularFileRead::NotRegular;
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxBytes) {
        ::close(fd);
        return RegularFileRead::TooLarge;
    }
    // A regular file never blocks; the flag only mattered for the open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // One byte more than allowed tells a file that grew meanwhile.
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return RegularFileRead::Failed;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > maxBytes)
        return RegularFileRead::TooLarge;
    text.resize(got);
    *content = std::move(text);
    return RegularFileRead::Read;
}

} // namespace platform
