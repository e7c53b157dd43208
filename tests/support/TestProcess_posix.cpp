#include "tests/support/TestProcess.h"

#include <cerrno>
#include <csignal>

namespace TestProcess {

bool isRunning(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool isGone(qint64 pid)
{
    return !isRunning(pid);
}

void killHard(qint64 pid)
{
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

} // namespace TestProcess
