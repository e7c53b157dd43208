/*
 * Tests the Windows side of process and window handling: name derivation, the last error code,
 * exiting with a given code, and listing and raising windows. The exit test needs a process it can
 * lose, so it starts this same program with "--child exit 42", and runChildRole then ends that
 * copy through the platform call.
 */
#include "tests/support/WinCheck.h"

#include "platform/BrowserProcessName.h"
#include "platform/BrowserWindows.h"
#include "platform/ProcessControl.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

int runChildRole(int argc, char **argv)
{
    // The arguments arrive as "--child", "exit", "42", so the role is at index 2 and its code at
    // index 3.
    if (argc > 3 && std::strcmp(argv[2], "exit") == 0)
        platform::exitProcess(std::atoi(argv[3]));
    // Reached for an unknown role or if exitProcess came back; 99 differs from the expected 42, so
    // the parent notices.
    return 99;
}

WIN_CASE(browserProcessNames)
{
    WIN_CHECK(platform::browserProcessName(L"C:\\Apps\\Chrome.EXE") == L"chrome");
    WIN_CHECK(platform::isBrowserProcessName(L"chrome"));
    WIN_CHECK(!platform::isBrowserProcessName(platform::browserProcessName(L"C:\\x\\chromium.exe")));
    WIN_CHECK(platform::browserProcessName(L"C:/a/b/msedge.exe") == L"msedge");
}

WIN_CASE(lastErrorCodeIsTheSystemOne)
{
    SetLastError(ERROR_ACCESS_DENIED);
    WIN_CHECK(platform::lastErrorCode() == ERROR_ACCESS_DENIED);
    WIN_CHECK(!DeleteFileW(L"Z:\\no\\such\\folder\\file.txt"));
    // Fetched before other calls can overwrite the thread's error value. Which of the two codes
    // appears depends on how the missing drive is reported.
    const unsigned long code = platform::lastErrorCode();
    WIN_CHECK(code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND);
}

WIN_CASE(exitProcessEndsWithTheCode)
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
    // line, so it gets a modifiable string and not a literal.
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child exit 42";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    WIN_CHECK(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    if (!info.hProcess)
        return;
    // Bounded to 30 seconds, so a child that hangs fails the check instead of stopping the run.
    WIN_CHECK(WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    WIN_CHECK(code == 42);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

WIN_CASE(browserWindowListingOnlyHoldsBrowsers)
{
    // Wine runs no browser: the enumeration must work and find none of our own windows.
    HWND own = CreateWindowExW(0, L"STATIC", L"not a browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               0, 0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    WIN_CHECK(own != nullptr);
    for (const platform::BrowserWindow &w : platform::listBrowserWindows())
        WIN_CHECK(w.handle != reinterpret_cast<std::uintptr_t>(own));
    platform::allowAnyProcessForeground();
    // Minimised first, so that raising the window has a visible effect to check: it must no longer
    // be iconic.
    ShowWindow(own, SW_MINIMIZE);
    platform::raiseWindow(reinterpret_cast<std::uintptr_t>(own));
    WIN_CHECK(!IsIconic(own));
    DestroyWindow(own);
}
