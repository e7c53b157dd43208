/*
 * Finds browser windows by the program that owns them: EnumWindows hands each top-level window to
 * collectWindow, which appends the matches to the caller's vector. The handles it stores as
 * integers are what raiseWindow turns back into windows.
 */
#include "platform/BrowserWindows.h"

#include "platform/BrowserProcessName.h"

#include <windows.h>

namespace platform {

namespace {

BOOL CALLBACK collectWindow(HWND hwnd, LPARAM param)
{
    auto *out = reinterpret_cast<std::vector<BrowserWindow> *>(param);
    if (!IsWindowVisible(hwnd))
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process that cannot be opened only drops its window; returning TRUE keeps the enumeration
    // going.
    if (!process)
        return TRUE;
    wchar_t image[260];
    // In: the buffer's size; out: the characters written, without the terminator.
    DWORD length = 260;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, image, &length);
    CloseHandle(process);
    if (!ok)
        return TRUE;
    if (!isBrowserProcessName(browserProcessName(std::wstring(image, length))))
        return TRUE;
    wchar_t title[512];
    const int titleLength = GetWindowTextW(hwnd, title, 512);
    out->push_back({reinterpret_cast<std::uintptr_t>(hwnd),
                    std::wstring(title, titleLength > 0 ? static_cast<std::size_t>(titleLength) : 0)});
    return TRUE;
}

} // namespace

std::vector<BrowserWindow> listBrowserWindows()
{
    std::vector<BrowserWindow> windows;
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

void allowAnyProcessForeground()
{
    AllowSetForegroundWindow(ASFW_ANY);
}

void raiseWindow(std::uintptr_t handle)
{
    HWND hwnd = reinterpret_cast<HWND>(handle);
    // Only when minimised, since SW_RESTORE would also shrink a maximised window.
    if (IsIconic(hwnd))
        ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
}

} // namespace platform
