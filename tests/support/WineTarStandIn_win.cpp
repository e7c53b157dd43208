// tar.exe for the Windows tier. Windows 10 and later ship libarchive's bsdtar as
// System32\tar.exe; Wine ships none. This stand-in takes its place under Wine and hands
// the work to the host's bsdtar (the same tool): Windows paths in the arguments become
// the host's paths, and the exit code comes back.
//
// Wine starts a host program without a process handle to wait on, and a host program
// cannot use the pipes Wine gives a Windows program (they live in the Wine server), so
// the host side runs under sh with its standard streams in files: the output files are
// copied to this program's own streams while bsdtar runs, and sh writes bsdtar's exit
// code into a further file once bsdtar has ended. Standard input is handed over only
// when an argument names it ("-"), read to its end first; otherwise bsdtar reads none.
//
// The host's bsdtar starts in this program's current folder (Wine sets the host
// program's folder from it). Killing this program cannot be noticed here, nor passed
// on at once: this program touches a further file twice a second, and the host side
// kills bsdtar when that file has not been touched for a while.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

bool namesStandardInput(const std::wstring &argument)
{
    return argument == L"-" || (argument.size() > 2 && argument.compare(argument.size() - 2, 2, L"=-") == 0);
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

HANDLE openShared(const std::wstring &path, DWORD access, DWORD disposition)
{
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Copies what was added to `from` since the last call to `to`; false once `to` is closed.
bool relay(HANDLE from, HANDLE to)
{
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(from, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        for (DWORD done = 0; done < read;) {
            DWORD written = 0;
            if (!WriteFile(to, buffer + done, read - done, &written, nullptr) || written == 0)
                return false;
            done += written;
        }
    }
    return true;
}

// Standard input to its end, into `path`.
bool saveInput(const std::wstring &path)
{
    HANDLE file = openShared(path, GENERIC_WRITE, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[65536];
    DWORD read = 0;
    bool ok = true;
    while (ok && input && input != INVALID_HANDLE_VALUE && ReadFile(input, buffer, sizeof buffer, &read, nullptr)
           && read > 0) {
        DWORD written = 0;
        ok = WriteFile(file, buffer, read, &written, nullptr) && written == read;
    }
    CloseHandle(file);
    return ok;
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
    wchar_t baseFile[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, tempFolder) || !GetTempFileNameW(tempFolder, L"tar", 0, baseFile)) {
        std::fputs("tar stand-in: no temporary file\n", stderr);
        return 2;
    }
    // The empty file GetTempFileName made keeps the name taken; the status comes beside it.
    const std::wstring base = baseFile;
    const std::wstring statusFile = base + L".status";
    const std::wstring inFile = base + L".in";
    const std::wstring outFile = base + L".out";
    const std::wstring errFile = base + L".err";
    const std::wstring beatFile = base + L".beat";

    bool needsInput = false;
    std::wstring arguments;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        needsInput = needsInput || namesStandardInput(argument);
        arguments += L" " + quoted(isWindowsPath(argument) ? hostPath(toUnix, argument) : argument);
    }
    if (needsInput && !saveInput(inFile)) {
        std::fputs("tar stand-in: cannot keep the standard input\n", stderr);
        DeleteFileW(baseFile);
        return 2;
    }
    HANDLE out = openShared(outFile, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = openShared(errFile, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE beat = openShared(beatFile, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, CREATE_ALWAYS);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || beat == INVALID_HANDLE_VALUE) {
        std::fputs("tar stand-in: no output files\n", stderr);
        DeleteFileW(baseFile);
        return 2;
    }

    // $0 is the base name; the output files exist already and are appended to. The
    // watcher ends bsdtar once this program has not touched the beat file for 10 s.
    const std::wstring script = std::wstring(L"bsdtar \"$@\" <")
        + (needsInput ? L"\"$0.in\"" : L"/dev/null")
        + L" >>\"$0.out\" 2>>\"$0.err\" & pid=$!; "
          L"(while sleep 1; do [ $(($(date +%s) - $(stat -c %Y \"$0.beat\" 2>/dev/null || echo 0))) -gt 10 ] && kill -9 $pid; done) "
          L"& watcher=$!; "
          L"wait $pid; code=$?; kill $watcher; echo $code >\"$0.part\" && mv \"$0.part\" \"$0.status\"";
    std::wstring line = L"sh -c " + quoted(script) + L" " + quoted(hostPath(toUnix, base)) + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "tar stand-in: cannot start the host's bsdtar (error %lu)\n", GetLastError());
        DeleteFileW(baseFile);
        return 2;
    }
    if (process.hProcess)
        CloseHandle(process.hProcess);
    if (process.hThread)
        CloseHandle(process.hThread);

    const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    int code = -1;
    for (unsigned round = 1;; ++round) {
        if (round % 50 == 0) {
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            SetFileTime(beat, nullptr, nullptr, &now);
        }
        // Read before the relay, so that all output is copied once the status is there.
        HANDLE status = openShared(statusFile, GENERIC_READ, OPEN_EXISTING);
        if (status != INVALID_HANDLE_VALUE) {
            char text[16] = {};
            DWORD read = 0;
            ReadFile(status, text, sizeof text - 1, &read, nullptr);
            CloseHandle(status);
            code = std::atoi(text);
        }
        relay(out, standardOutput);
        relay(err, standardError);
        if (code >= 0)
            break;
        Sleep(10);
    }
    CloseHandle(out);
    CloseHandle(err);
    CloseHandle(beat);
    DeleteFileW(statusFile.c_str());
    DeleteFileW(outFile.c_str());
    DeleteFileW(errFile.c_str());
    DeleteFileW(inFile.c_str());
    DeleteFileW(beatFile.c_str());
    DeleteFileW(baseFile);
    return code;
}
