// Stands in for Orvex.exe in the installer tests: prints the folder it runs from and
// exits. With "--stay <file>" it shows a window, writes "running" into the file and
// runs until the window is asked to close, when it writes "closed" and exits.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Set by wmain before the window is created, because windowProc has no parameter that could carry
// the path to writeMarker.
std::wstring g_marker;

// The first call only measures and the second fills the buffer. The length is passed explicitly,
// so no terminator is counted and the string needs no trimming; empty text gives an empty string.
std::string toUtf8(const std::wstring &text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

void writeMarker(const char *text)
{
    // CREATE_ALWAYS empties an existing file, so "closed" replaces "running" instead of following
    // it. Share mode 0 keeps other processes from opening the file until the text is complete.
    const HANDLE file = CreateFileW(g_marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Written before the window goes: the message loop ends only after WM_DESTROY has posted
        // the quit message, so the marker is finished before the process exits.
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
    // Only now does the window exist, so whoever reads "running" can already send it a close
    // request.
    writeMarker("running");
    MSG message;
    // GetMessageW gives 0 for the quit message and -1 for an error; comparing with 0 ends the loop
    // on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    // Drops the last backslash too: C:\Apps\Orvex.exe becomes C:\Apps.
    folder.resize(folder.find_last_of(L'\\'));
    const std::string line = toUtf8(folder) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    // Piped output is buffered, so without the flush a reader would not see the folder while the
    // window stays open.
    fflush(stdout);

    if (argc == 3 && std::wstring(argv[1]) == L"--stay") {
        g_marker = argv[2];
        return stayUntilClosed();
    }
    return 0;
}
