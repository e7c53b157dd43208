/*
 * Implements the save operations with POSIX calls on a file descriptor carried in Handle. Open,
 * write and fsync are repeated when a signal interrupts them, and an error code is stored only on
 * failure.
 */
#include "platform/FileOperations.h"

#include "platform/FileSystem.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class SystemFileOperations : public FileOperations
{
public:
    Handle createFile(const std::string &path, unsigned long *error) override
    {
        int fd;
        do {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            *error = static_cast<unsigned long>(errno);
        return fd < 0 ? kNoHandle : Handle(fd);
    }

    bool writeFile(Handle file, const char *data, std::size_t size, unsigned long *error) override
    {
        std::size_t done = 0;
        // write may take less than asked: of 10 bytes it may take 4, and the next round then sends
        // 6 from offset 4. A size of 0 succeeds without a call.
        while (done < size) {
            const ssize_t n = ::write(int(file), data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 sets no errno, so it is reported as a full disk instead of looping
            // forever.
            if (n <= 0) {
                *error = n < 0 ? static_cast<unsigned long>(errno) : static_cast<unsigned long>(ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool flushFile(Handle file, unsigned long *error) override
    {
        int result;
        do {
            result = ::fsync(int(file));
        } while (result != 0 && errno == EINTR);
        if (result != 0)
            *error = static_cast<unsigned long>(errno);
        return result == 0;
    }

    void closeFile(Handle file) override { ::close(int(file)); }

    bool renameFile(const std::string &from, const std::string &to, unsigned long *error) override
    {
        if (::rename(from.c_str(), to.c_str()) == 0)
            return true;
        *error = static_cast<unsigned long>(errno);
        return false;
    }

    bool flushFolder(const std::string &folder) override
    {
        unsigned long ignored = 0;
        // The qualifier reaches the free function, which this member's name hides.
        return platform::flushFolder(folder, &ignored);
    }

    bool removeFile(const std::string &path) override { return ::unlink(path.c_str()) == 0; }
};

} // namespace

FileOperations &systemFileOperations()
{
    // Built on the first call and kept until the program exits, so the returned reference stays
    // valid between saves.
    static SystemFileOperations operations;
    return operations;
}

} // namespace platform
