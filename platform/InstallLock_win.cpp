#include "platform/InstallLock.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

InstallLock::~InstallLock()
{
    release();
}

InstallLock::Result InstallLock::acquire(const std::string &lockFile, unsigned long *error)
{
    release();
    // Opened without sharing, so a second open fails; the system closes the handle and
    // deletes the file when the process ends, however it ends.
    HANDLE file = CreateFileW(widePath(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return *error == ERROR_SHARING_VIOLATION || *error == ERROR_ACCESS_DENIED ? Result::HeldByOther
                                                                                  : Result::Failed;
    }
    m_handle = file;
    m_path = lockFile;
    return Result::Acquired;
}

void InstallLock::release()
{
    if (!m_handle)
        return;
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

} // namespace platform
