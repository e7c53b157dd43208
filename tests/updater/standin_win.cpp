// The Win32 stand-in for the client program in the updater's Wine tests: what it does
// is written in a trailer at the end of its own file
// ("\n#standin v=<name> exit=<code> sleep=<ms>\n"); "--sleep-ms <ms>" overrides the
// sleep. Each start appends "started <name> <pid> <arguments given> <working folder>"
// (UTF-8) to the file named by ORVEX_STANDIN_RECORD, the test's own variable.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring &wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string ownTrailer()
{
    wchar_t self[MAX_PATH * 2];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    HANDLE file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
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

} // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::string trailer = ownTrailer();
    const std::size_t at = trailer.rfind("\n#standin ");
    char name[64] = "plain";
    int exitCode = 0;
    long sleepMs = 0;
    if (at != std::string::npos)
        std::sscanf(trailer.c_str() + at, "\n#standin v=%63s exit=%d sleep=%ld", name, &exitCode, &sleepMs);
    if (argc == 3 && std::wstring(argv[1]) == L"--sleep-ms")
        sleepMs = std::wcstol(argv[2], nullptr, 10);
    wchar_t record[MAX_PATH * 2];
    if (GetEnvironmentVariableW(L"ORVEX_STANDIN_RECORD", record, MAX_PATH * 2)) {
        wchar_t folder[MAX_PATH * 2];
        const DWORD n = GetCurrentDirectoryW(MAX_PATH * 2, folder);
        const std::string line = std::string("started ") + name + " " + std::to_string(GetCurrentProcessId()) + " "
            + std::to_string(argc - 1) + " " + utf8(std::wstring(folder, n)) + "\n";
        HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  0, nullptr);
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(file);
    }
    LocalFree(argv);
    Sleep(static_cast<DWORD>(sleepMs));
    return exitCode;
}
