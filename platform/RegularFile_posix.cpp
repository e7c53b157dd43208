#include "platform/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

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
