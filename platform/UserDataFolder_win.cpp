/*
 * Turns the roaming application data variable into a UTF-8 folder path without creating the
 * folder.
 */
#include "platform/UserDataFolder.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

std::string userDataFolder()
{
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetEnvironmentVariableW(L"APPDATA", buffer, MAX_PATH * 4);
    // Zero means unset or empty; a value too long for the buffer returns the size needed.
    if (n == 0 || n >= MAX_PATH * 4)
        return {};
    return utf8Text(std::wstring(buffer, n)) + "\\Halvenor\\VelmoraOrvex";
}

} // namespace platform
