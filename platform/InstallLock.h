#pragma once

#include <string>

namespace platform {

// The lock that lets one updater work on an installation at a time. Held until the
// object goes or the process ends (also when it is killed); the lock file is removed
// on release.
class InstallLock
{
public:
    enum class Result { Acquired, HeldByOther, Failed };

    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock &) = delete;
    InstallLock &operator=(const InstallLock &) = delete;

    Result acquire(const std::string &lockFile, unsigned long *error);
    void release();

private:
    std::string m_path;
#ifdef _WIN32
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace platform
