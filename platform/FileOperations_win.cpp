/*
 * Carries out the single steps of a durable save with Win32 calls, from creating the file to
 * renaming it over another. The caller passes the handle from the create on to the write and the
 * flush and must close it itself, also after a failure, because neither of those closes it. Where
 * a step takes an error pointer, that pointer must not be null, and it is written only on failure.
 * The object holds no state between calls, so one shared instance is enough.
 */
#include "platform/FileOperations.h"

#include "platform/FileSystem.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

namespace {

// The handle travels as a plain integer; the step through INT_PTR gives it pointer width before it
// becomes a HANDLE again, the reverse of the cast in createFile.
HANDLE handleOf(FileOperations::Handle file)
{
    return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(file));
}

class SystemFileOperations : public FileOperations
{
public:
    Handle createFile(const std::string &path, unsigned long *error) override
    {
        const std::wstring wide = widePath(path);
        if (wide.empty()) {
            *error = ERROR_INVALID_NAME;
            return kNoHandle;
        }
        // Others may read the file meanwhile, as before; nobody else writes or removes it.
        const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return kNoHandle;
        }
        return Handle(reinterpret_cast<INT_PTR>(file));
    }

    bool writeFile(Handle file, const char *data, std::size_t size, unsigned long *error) override
    {
        std::size_t done = 0;
        // A short write resumes behind the bytes already taken. With size 0 the loop never runs
        // and the call succeeds.
        while (done < size) {
            // WriteFile counts in 32 bits, so large data goes out in pieces of at most 0x10000000
            // bytes (256 MiB): 600 MiB takes 256, 256 and 88 when each piece is written in full.
            const DWORD want = DWORD(size - done > 0x10000000 ? 0x10000000 : size - done);
            DWORD written = 0;
            if (!WriteFile(handleOf(file), data + done, want, &written, nullptr) || written == 0) {
                *error = GetLastError();
                return false;
            }
            done += written;
        }
        return true;
    }

    bool flushFile(Handle file, unsigned long *error) override
    {
        if (FlushFileBuffers(handleOf(file)))
            return true;
        *error = GetLastError();
        return false;
    }

    void closeFile(Handle file) override { CloseHandle(handleOf(file)); }

    bool renameFile(const std::string &from, const std::string &to, unsigned long *error) override
    {
        const std::wstring source = widePath(from);
        const std::wstring target = widePath(to);
        if (source.empty() || target.empty()) {
            *error = ERROR_INVALID_NAME;
            return false;
        }
        // One call, no moment without a target; WRITE_THROUGH returns once the move is on the disk.
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        *error = GetLastError();
        return false;
    }

    bool flushFolder(const std::string &folder) override
    {
        unsigned long ignored = 0;
        // The qualified name is needed: inside the class the one-argument member hides the
        // namespace's function.
        return platform::flushFolder(folder, &ignored);
    }

    bool removeFile(const std::string &path) override
    {
        const std::wstring wide = widePath(path);
        return !wide.empty() && DeleteFileW(wide.c_str());
    }
};

} // namespace

FileOperations &systemFileOperations()
{
    static SystemFileOperations operations;
    return operations;
}

} // namespace platform
