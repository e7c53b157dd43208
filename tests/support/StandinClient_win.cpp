// The Win32 stand-in for the client program (Orvex.exe) in the updater's and the
// installer's Wine tests. Each start prints the folder it runs from, and appends
// "started <name> <pid> <arguments given> <working folder>" (UTF-8) to the file named by
// ORVEX_STANDIN_RECORD, the test's own variable, when that is set. Then, by role:
//   --stay <file>     shows a window, writes "running" into the file and runs until the
//                     window is asked to close, when it writes "closed" and exits;
//   otherwise         does what the trailer at the end of its own file says
//                     ("\n#standin v=<name> exit=<code> sleep=<ms>\n"; none: exit 0 at
//                     once), "--sleep-ms <ms>" overriding the sleep.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::wstring g_marker;

std::string utf8(const std::wstring &wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring ownPath()
{
    wchar_t self[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    return std::wstring(self, n);
}

std::string ownTrailer()
{
    HANDLE file = CreateFileW(ownPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    LARGE_INTEGER at;
    at.QuadPart = size.QuadPart > 200 ? size.QuadPart - 200 : 0;
    SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    char buffer[256] = {0};
    DWORD read = 0;
    ReadFile(file, buffer, 200, &read, nullptr);
    CloseHandle(file);
    return std::string(buffer, read);
}

void record(const char *name, int arguments)
{
    wchar_t record[MAX_PATH * 2];
    if (!GetEnvironmentVariableW(L"ORVEX_STANDIN_RECORD", record, MAX_PATH * 2))
        return;
    wchar_t folder[MAX_PATH * 2];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, folder);
    const std::string line = std::string("started ") + name + " " + std::to_string(GetCurrentProcessId()) + " "
        + std::to_string(arguments) + " " + utf8(std::wstring(folder, n)) + "\n";
    HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                              nullptr);
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

void writeMarker(const char *text)
{
    const HANDLE file = CreateFileW(g_marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        writeMarker("closed");
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

int stayUntilClosed()
{
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"OrvexStandIn";
    if (!RegisterClassW(&windowClass))
        return 2;
    const HWND window = CreateWindowW(L"OrvexStandIn", L"Orvex", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 320,
                                      200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window)
        return 2;
    writeMarker("running");
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    std::wstring folder = ownPath();
    folder.resize(folder.find_last_of(L'\\'));
    const std::string line = utf8(folder) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    const std::string trailer = ownTrailer();
    const std::size_t at = trailer.rfind("\n#standin ");
    char name[64] = "plain";
    int exitCode = 0;
    long sleepMs = 0;
    if (at != std::string::npos)
        std::sscanf(trailer.c_str() + at, "\n#standin v=%63s exit=%d sleep=%ld", name, &exitCode, &sleepMs);
    record(name, argc - 1);
    if (argc == 3 && std::wstring(argv[1]) == L"--stay") {
        g_marker = argv[2];
        return stayUntilClosed();
    }
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep-ms")
        sleepMs = std::wcstol(argv[2], nullptr, 10);
    Sleep(static_cast<DWORD>(sleepMs));
    return exitCode;
}
