#include "platform/FileReplace.h"

#include <windows.h>

namespace platform {

namespace {

std::wstring widePath(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &wide[0], length);
    for (wchar_t &c : wide)
        if (c == L'/')
            c = L'\\';
    return wide;
}

} // namespace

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

    // One call, no moment without a target: the file system swaps the entry, and
    // WRITE_THROUGH returns only once the move is on the disk.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return ReplaceOutcome::Replaced;
    switch (GetLastError()) {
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
