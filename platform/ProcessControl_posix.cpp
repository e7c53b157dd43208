/*
 * Thin wrappers over _exit, errno and Linux's parent-death signal.
 */
#include "platform/ProcessControl.h"

#include <cerrno>
#include <unistd.h>

#ifdef __linux__
#include <csignal>
#include <sys/prctl.h>
#endif

namespace platform {

void exitProcess(int code)
{
    _exit(code);
}

unsigned long lastErrorCode()
{
    // Later library calls may overwrite errno.
    return static_cast<unsigned long>(errno);
}

void endWithParent()
{
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

} // namespace platform
