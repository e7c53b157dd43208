#include "platform/FileReplace.h"

#include "platform/FileOperations.h"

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
    const bool targetExists = ::lstat(target.c_str(), &targetInfo) == 0;
    if (targetExists && S_ISDIR(targetInfo.st_mode))
        return ReplaceOutcome::TargetBusy;
    // The new content takes the old file's place and so its permissions: a file the user
    // kept private stays private. Owner and group follow where we may set them (as root).
    if (targetExists && S_ISREG(targetInfo.st_mode)) {
        if ((sourceInfo.st_mode & 07777) != (targetInfo.st_mode & 07777)
            && ::chmod(source.c_str(), targetInfo.st_mode & 07777) != 0)
            return errno == ENOENT ? ReplaceOutcome::SourceMissing : ReplaceOutcome::Failed;
        if ((sourceInfo.st_uid != targetInfo.st_uid || sourceInfo.st_gid != targetInfo.st_gid)
            && ::chown(source.c_str(), targetInfo.st_uid, targetInfo.st_gid) != 0) {
            // Only the group may be ours to give; the owner stays who saves.
            (void)::chown(source.c_str(), uid_t(-1), targetInfo.st_gid);
        }
    }

    FileOperations &operations = fileOperations();
    unsigned long error = 0;
    if (!operations.renameFile(source, target, &error)) {
        switch (int(error)) {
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
    operations.flushFolder(folderOf(target));
    return ReplaceOutcome::Replaced;
}

} // namespace platform
