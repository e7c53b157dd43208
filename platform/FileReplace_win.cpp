#include "platform/FileReplace.h"

#include "platform/FileOperations.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

bool flushFileToDisk(const std::string &path)
{
    const std::wstring wide = widePath(path);
    if (wide.empty())
        return false;
    // FlushFileBuffers needs a handle with write access; others may keep reading.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
}

ReplaceOutcome replaceFile(const std::string &source, const std::string &target)
{
    const std::wstring from = widePath(source);
    const std::wstring to = widePath(target);
    if (from.empty() || to.empty())
        return ReplaceOutcome::Failed;
    const DWORD sourceAttributes = GetFileAttributesW(from.c_str());
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES || (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ReplaceOutcome::SourceMissing;
    const DWORD targetAttributes = GetFileAttributesW(to.c_str());
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ReplaceOutcome::TargetBusy;
    // A read-only file is protected from being written; a replacement would undo that.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_READONLY))
        return ReplaceOutcome::TargetBusy;
    // The new content takes the old file's place and so its attributes: a hidden or
    // system file stays one. The archive bit stays the new file's own: it was written.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
        const DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD wanted = (sourceAttributes & ~carried & ~FILE_ATTRIBUTE_NORMAL) | (targetAttributes & carried);
        // Set even when they look the same: Wine shows dot-files as hidden without storing it.
        if ((wanted != (sourceAttributes & ~FILE_ATTRIBUTE_NORMAL) || (targetAttributes & carried) != 0)
            && !SetFileAttributesW(from.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted))
            return GetLastError() == ERROR_FILE_NOT_FOUND ? ReplaceOutcome::SourceMissing : ReplaceOutcome::Failed;
    }

    // One call, no moment without a target: the file system swaps the entry, and
    // WRITE_THROUGH returns only once the move is on the disk.
    FileOperations &operations = fileOperations();
    unsigned long error = 0;
    if (operations.renameFile(source, target, &error)) {
        const std::string::size_type cut = target.find_last_of("/\\");
        operations.flushFolder(cut == std::string::npos ? std::string(".") : target.substr(0, cut));
        return ReplaceOutcome::Replaced;
    }
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
        return ReplaceOutcome::SourceMissing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_ALREADY_EXISTS:
        return ReplaceOutcome::TargetBusy;
    default:
        return ReplaceOutcome::Failed;
    }
}

} // namespace platform
