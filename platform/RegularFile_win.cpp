#include "platform/RegularFile.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

RegularFileRead readRegularFile(const std::string &path, std::size_t maxBytes, std::string *content)
{
    content->clear();
    const std::wstring wide = widePath(path);
    if (wide.empty())
        return RegularFileRead::Failed;
    // Others may go on writing or replace the file meanwhile; a folder needs backup
    // semantics to open at all, so it is refused below as what it is.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return RegularFileRead::Missing;
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return RegularFileRead::NotRegular;
        return RegularFileRead::Failed;
    }
    // A pipe, console or device behind the name is not a file to read.
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        return RegularFileRead::NotRegular;
    }
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        CloseHandle(file);
        return RegularFileRead::TooLarge;
    }
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const DWORD want = static_cast<DWORD>(text.size() - got > 0x10000000 ? 0x10000000 : text.size() - got);
        DWORD n = 0;
        if (!ReadFile(file, &text[got], want, &n, nullptr)) {
            CloseHandle(file);
            return RegularFileRead::Failed;
        }
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(file);
    if (got > maxBytes)
        return RegularFileRead::TooLarge;
    text.resize(got);
    *content = std::move(text);
    return RegularFileRead::Read;
}

} // namespace platform
