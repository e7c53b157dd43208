#include "platform/ArchiveTool.h"

#include <windows.h>

namespace platform {

// Named by its full path in the system folder, so that no "tar.exe" in the current
// folder or early on the search path is run in its place.
std::wstring archiveToolProgram()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return L"tar.exe";
    return std::wstring(folder, length) + L"\\tar.exe";
}

std::vector<std::pair<std::wstring, std::wstring>> archiveToolEnvironment()
{
    return {};
}

} // namespace platform
