// tar.exe for the Windows tier. Windows 10 and later ship libarchive's bsdtar as
// System32\tar.exe; Wine ships none. This stand-in takes its place under Wine and hands
// the work to the host's bsdtar (the same tool): Windows paths in the arguments become
// the host's paths, output goes straight through, and the exit code comes back.
//
// Wine starts a host program without a process handle to wait on, so the host side runs
// under sh, which writes bsdtar's exit code into a file once bsdtar has ended.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

using ToUnixPath = char *(CDECL *)(LPCWSTR);

std::wstring fromUtf8(const char *text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 1)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
    return wide;
}

bool isWindowsPath(const std::wstring &argument)
{
    return argument.size() > 2 && argument[1] == L':' && (argument[2] == L'\\' || argument[2] == L'/');
}

std::wstring hostPath(ToUnixPath toUnix, const std::wstring &path)
{
    char *unixPath = toUnix(path.c_str());
    if (!unixPath)
        return path;
    std::wstring result = fromUtf8(unixPath);
    HeapFree(GetProcessHeap(), 0, unixPath);
    return result;
}

// One argument quoted the way Wine splits a command line for a host program.
std::wstring quoted(const std::wstring &argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    const auto toUnix = reinterpret_cast<ToUnixPath>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) {
        std::fputs("tar stand-in: runs under Wine only\n", stderr);
        return 2;
    }
    wchar_t tempFolder[MAX_PATH];
    wchar_t statusFile[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, tempFolder) || !GetTempFileNameW(tempFolder, L"tar", 0, statusFile)) {
        std::fputs("tar stand-in: no temporary file\n", stderr);
        return 2;
    }
    DeleteFileW(statusFile);
    const std::wstring status = hostPath(toUnix, statusFile);

    std::wstring line = L"sh -c "
        + quoted(L"bsdtar \"$@\"; code=$?; echo $code >\"$0.part\" && mv \"$0.part\" \"$0\"") + L" "
        + quoted(status);
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        line += L" " + quoted(isWindowsPath(argument) ? hostPath(toUnix, argument) : argument);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "tar stand-in: cannot start the host's bsdtar (error %lu)\n", GetLastError());
        return 2;
    }
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);

    for (;;) {
        HANDLE file = CreateFileW(statusFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char text[16] = {};
            DWORD read = 0;
            ReadFile(file, text, sizeof text - 1, &read, nullptr);
            CloseHandle(file);
            DeleteFileW(statusFile);
            return std::atoi(text);
        }
        Sleep(10);
    }
}
