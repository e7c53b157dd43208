#include "platform/FileReplace.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool syncDescriptor(int fd)
{
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

std::string folderOf(const std::string &path)
{
    const std::string::size_type cut = path.rfind('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

} // namespace

bool flushFileToDisk(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = syncDescriptor(fd);
    ::close(fd);
    return ok;
}

ReplaceOutcome replaceFile(const std::string &source, const std::string &target)
{
    struct stat sourceInfo;
    if (::lstat(source.c_str(), &sourceInfo) != 0 || S_ISDIR(sourceInfo.st_mode))
        return ReplaceOutcome::SourceMissing;
    // rename() would replace an empty folder; a folder is never ours to replace.
    struct stat targetInfo;
    if (::lstat(target.c_str(), &targetInfo) == 0 && S_ISDIR(targetInfo.st_mode))
        return ReplaceOutcome::TargetBusy;

    if (::rename(source.c_str(), target.c_str()) != 0) {
        switch (errno) {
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
    // The new name is durable only once the folder's entry is on the disk too. The
    // replacement has happened either way; a folder that cannot be flushed changes
    // nothing for the caller.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        syncDescriptor(folder);
        ::close(folder);
    }
    return ReplaceOutcome::Replaced;
}

} // namespace platform
