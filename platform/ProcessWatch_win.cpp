/*
 * Does the waiting and killing through one process handle, which open gets by process id and start
 * receives from CreateProcessW. Paths arrive as UTF-8, are widened for the system and are compared
 * without regard to case. A null m_handle means that nothing is watched, and waitForExit and
 * terminate then return true at once.
 */
#include "platform/ProcessWatch.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

namespace {

std::wstring fullPath(const std::wstring &path)
{
    wchar_t buffer[MAX_PATH * 4];
    // When the buffer is too small the result is the size needed, so a value at or above the limit
    // means failure, like 0, and the path comes back unchanged.
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, buffer, nullptr);
    if (n == 0 || n >= MAX_PATH * 4)
        return path;
    return std::wstring(buffer, n);
}

// A long path form and its 8.3 short form name the same file.
std::wstring longPath(const std::wstring &path)
{
    wchar_t buffer[MAX_PATH * 4];
    // This looks at the disk, so it fails for a path that does not exist; the input is then used
    // as it is.
    const DWORD n = GetLongPathNameW(path.c_str(), buffer, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4)
        return path;
    return std::wstring(buffer, n);
}

// Ordinal comparison does not depend on the user's locale; TRUE makes it ignore case.
bool samePath(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

} // namespace

ProcessWatch::~ProcessWatch()
{
    close();
}

void ProcessWatch::close()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

ProcessWatch::OpenResult ProcessWatch::open(long long pid, const std::string &expectedProgram, std::string *image,
                                            unsigned long *error)
{
    close();
    m_pid = pid;
    m_child = false;
    const DWORD id = static_cast<DWORD>(pid);
    // The right to terminate is asked for first and dropped if refused: waiting and reading the
    // image name still work without it, but terminate will fail.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id);
    if (!process)
        process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (!process) {
        const DWORD code = GetLastError();
        // An id that names no process.
        if (code == ERROR_INVALID_PARAMETER)
            return OpenResult::Gone;
        *error = code;
        return code == ERROR_ACCESS_DENIED ? OpenResult::OtherProgram : OpenResult::Failed;
    }
    m_handle = process;
    // A process object stays while anyone holds a handle to it, so OpenProcess can succeed for a
    // process that has already ended.
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        close();
        return OpenResult::Gone;
    }
    wchar_t buffer[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) {
        *error = GetLastError();
        close();
        return OpenResult::Failed;
    }
    // size now holds the length without the terminator.
    const std::wstring found(buffer, size);
    *image = utf8Text(found);
    const std::wstring expected = fullPath(widePath(expectedProgram));
    if (!samePath(found, expected) && !samePath(longPath(found), longPath(expected))) {
        close();
        return OpenResult::OtherProgram;
    }
    return OpenResult::Opened;
}

bool ProcessWatch::start(const std::string &program, const std::string &workingFolder, unsigned long *error)
{
    close();
    const std::wstring application = widePath(program);
    // Quoted so that a path with spaces stays one argument, and not const because CreateProcessW
    // may write into the command line.
    std::wstring commandLine = L"\"" + application + L"\"";
    const std::wstring folder = widePath(workingFolder);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // No inherited handles: the program must not keep the updater's files open.
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup,
                        &info)) {
        *error = GetLastError();
        return false;
    }
    // Only the process handle is needed; closing this one does not stop the thread.
    CloseHandle(info.hThread);
    m_handle = info.hProcess;
    m_pid = info.dwProcessId;
    m_child = true;
    return true;
}

bool ProcessWatch::waitForExit(int timeoutMs, int *exitCode)
{
    // Also the case after an earlier successful wait, which closed the handle; *exitCode is then
    // left untouched.
    if (!m_handle)
        return true;
    const DWORD result = WaitForSingleObject(static_cast<HANDLE>(m_handle), static_cast<DWORD>(timeoutMs));
    if (result == WAIT_TIMEOUT)
        return false;
    // Has to be read before close drops the handle. A crash code such as 0xC0000005 becomes the
    // negative int -1073741819.
    if (exitCode) {
        DWORD code = 0;
        *exitCode = GetExitCodeProcess(static_cast<HANDLE>(m_handle), &code) ? static_cast<int>(code) : -1;
    }
    close();
    return true;
}

bool ProcessWatch::terminate(unsigned long *error)
{
    if (!m_handle)
        return true;
    // The 1 becomes the exit code waitForExit reports. The handle stays open, since the call can
    // return before the process has ended.
    if (!TerminateProcess(static_cast<HANDLE>(m_handle), 1)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

} // namespace platform
