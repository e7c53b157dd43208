
/*
 * Checks the Windows platform layer against the running system: names taken from program paths,
 * the last error code, process exit, and listing and raising windows. The exit case needs a
 * process that really ends, so the program starts itself again with "--child" as first argument.
 * main() looks for that word before it creates the application, so the child runs its role and no
 * tests.
 */
#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include "platform/BrowserProcessName.h"
#include "platform/BrowserWindows.h"
#include "platform/ProcessControl.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Expects argv as program, "--child", role, value; argc > 3 guards both argv[2] and argv[3].
static int runChildRole(int argc, char **argv)
{
    if (argc > 3 && std::strcmp(argv[2], "exit") == 0)
        platform::exitProcess(std::atoi(argv[3]));
    // Reached when the role is unknown or its value is missing; 99 differs from the 42 the parent
    // waits for, so the case fails visibly.
    return 99;
}

class TstPlatformWin : public QObject
{
    Q_OBJECT

private slots:
    void browserProcessNames();
    void lastErrorCodeIsTheSystemOne();
    void exitProcessEndsWithTheCode();
    void browserWindowListingOnlyHoldsBrowsers();
};

void TstPlatformWin::browserProcessNames()
{
    // Folder and extension go and the rest is lowered, which is the form isBrowserProcessName() is
    // given here.
    QVERIFY(platform::browserProcessName(L"C:\\Apps\\Chrome.EXE") == L"chrome");
    QVERIFY(platform::isBrowserProcessName(L"chrome"));
    // The first five letters match "chrome", so a prefix comparison of that length would wrongly
    // accept it.
    QVERIFY(!platform::isBrowserProcessName(platform::browserProcessName(L"C:\\x\\chromium.exe")));
    QVERIFY(platform::browserProcessName(L"C:/a/b/msedge.exe") == L"msedge");
}

void TstPlatformWin::lastErrorCodeIsTheSystemOne()
{
    // Set and read back with no system call between them, as another call could replace the
    // thread's error code.
    SetLastError(ERROR_ACCESS_DENIED);
    QVERIFY(platform::lastErrorCode() == ERROR_ACCESS_DENIED);
    QVERIFY(!DeleteFileW(L"Z:\\no\\such\\folder\\file.txt"));
    const unsigned long code = platform::lastErrorCode();
    QVERIFY(code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND);
}

void TstPlatformWin::exitProcessEndsWithTheCode()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The quotes keep a program path with spaces together as argv[0].
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child exit 42";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence a modifiable buffer instead of
    // c_str().
    QVERIFY(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    if (!info.hProcess)
        return;
    // The exit code is final only once the process has ended, so the wait must succeed first.
    QVERIFY(WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    QVERIFY(code == 42);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

void TstPlatformWin::browserWindowListingOnlyHoldsBrowsers()
{
    // Wine runs no browser: the enumeration must work and find none of our own windows.
    HWND own = CreateWindowExW(0, L"STATIC", L"not a browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               0, 0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    QVERIFY(own != nullptr);
    for (const platform::BrowserWindow &w : platform::listBrowserWindows())
        QVERIFY(w.handle != reinterpret_cast<std::uintptr_t>(own));
    platform::allowAnyProcessForeground();
    // Minimised first, so that raiseWindow() has to restore the window and not just bring it
    // forward.
    ShowWindow(own, SW_MINIMIZE);
    platform::raiseWindow(reinterpret_cast<std::uintptr_t>(own));
    QVERIFY(!IsIconic(own));
    DestroyWindow(own);
}

int main(int argc, char **argv)
{
    // A copy of this program started by a case does the one thing its arguments name.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
        return runChildRole(argc, argv);
    QCoreApplication app(argc, argv);
    TstPlatformWin test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_platform_win.moc"
