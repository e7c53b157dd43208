#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The file operations a careful save is made of: create, write, flush, close, rename,
// flush the folder, remove. The system's own by default. A test may put a layer of its
// own under every save (to keep what each file and folder held at its last flush, and
// to cut the power at a chosen operation); nothing of the product chooses another.
// Paths are UTF-8. Errors are the system's codes (errno, GetLastError).
class FileOperations
{
public:
    // The descriptor (POSIX) or HANDLE (Windows) of the open file.
    using Handle = long long;
    static constexpr Handle kNoHandle = -1;

    virtual ~FileOperations() = default;

    // A new, empty file of that name (an existing one is truncated), open for writing.
    virtual Handle createFile(const std::string &path, unsigned long *error) = 0;
    // All of data, or false.
    virtual bool writeFile(Handle file, const char *data, std::size_t size, unsigned long *error) = 0;
    // The file's data on the disk (fsync, FlushFileBuffers).
    virtual bool flushFile(Handle file, unsigned long *error) = 0;
    virtual void closeFile(Handle file) = 0;
    // from takes the name to, replacing a file of that name in one step.
    virtual bool renameFile(const std::string &from, const std::string &to, unsigned long *error) = 0;
    // The folder's names on the disk (fsync of the folder; on Windows the rename was
    // written through already).
    virtual bool flushFolder(const std::string &folder) = 0;
    virtual bool removeFile(const std::string &path) = 0;
};

// What every careful save uses.
FileOperations &fileOperations();
// The system's own.
FileOperations &systemFileOperations();
// For tests: puts operations under every careful save; nullptr gives the system's back.
void setFileOperations(FileOperations *operations);

} // namespace platform
