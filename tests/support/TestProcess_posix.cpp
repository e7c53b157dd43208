#include "tests/support/TestProcess.h"

#include <QDir>

#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestProcess {

namespace {

// A descriptor of the process itself: whatever is read or sent through it concerns
// that process, even once its id is given to another one.
class PinnedProcess
{
public:
    explicit PinnedProcess(qint64 pid)
        : m_pid(pid)
        , m_fd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)))
    {
    }
    ~PinnedProcess()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PinnedProcess(const PinnedProcess &) = delete;
    PinnedProcess &operator=(const PinnedProcess &) = delete;

    // Not yet ended (a zombie has ended).
    bool running() const
    {
        pollfd entry{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&entry, 1, 0) == 0;
    }
    // Its program file, empty when it cannot be told. Read by id: it is the pinned
    // process's own only when that process still runs after the read.
    QString program() const
    {
        if (!running())
            return {};
        char buffer[PATH_MAX];
        const QByteArray link = "/proc/" + QByteArray::number(m_pid) + "/exe";
        const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
        if (n <= 0 || !running())
            return {};
        return QString::fromLocal8Bit(buffer, int(n));
    }
    bool kill() const { return ::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) == 0; }

private:
    qint64 m_pid;
    int m_fd;
};

bool within(const QString &program, const QString &folder)
{
    const QString canonical = QDir(folder).canonicalPath();
    return !program.isEmpty() && !canonical.isEmpty() && program.startsWith(canonical + QLatin1Char('/'));
}

} // namespace

bool isRunning(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool isGone(qint64 pid)
{
    return !isRunning(pid);
}

bool killIfFrom(qint64 pid, const QString &folder)
{
    const PinnedProcess process(pid);
    return within(process.program(), folder) && process.kill();
}

} // namespace TestProcess
