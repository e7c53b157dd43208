#include "platform/InstallLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

InstallLock::~InstallLock()
{
    release();
}

InstallLock::Result InstallLock::acquire(const std::string &lockFile, unsigned long *error)
{
    release();
    for (;;) {
        // Never through a link: the lock file is ours or nothing.
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = static_cast<unsigned long>(errno);
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int saved = errno;
            ::close(fd);
            *error = static_cast<unsigned long>(saved);
            return saved == EWOULDBLOCK ? Result::HeldByOther : Result::Failed;
        }
        // The holder before us removes the file as it lets go; a lock on a removed file
        // guards nothing, so take it again on the file that is there now.
        struct stat held, current;
        if (::fstat(fd, &held) == 0 && ::stat(lockFile.c_str(), &current) == 0 && held.st_dev == current.st_dev
            && held.st_ino == current.st_ino) {
            m_fd = fd;
            m_path = lockFile;
            return Result::Acquired;
        }
        ::close(fd);
    }
}

void InstallLock::release()
{
    if (m_fd < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
}

} // namespace platform
