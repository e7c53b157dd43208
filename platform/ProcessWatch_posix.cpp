/*
 * Waits on a process and can kill it, whether it was found by id through open or forked by start.
 * Both record m_pid and try to get a pidfd; m_child then decides whether waitForExit reaps with
 * waitpid or only watches. Where no pidfd can be had, m_pidfd stays -1 and the code works by
 * process id instead, with signals and short sleeps. One of open or start has to come first, and
 * each drops the descriptor held before.
 */
#include "platform/ProcessWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Makes the raw system call, which needs no C library wrapper. When the headers lack its number it
// fails with ENOSYS, as an older kernel would, so callers need only one fallback.
int openPidfd(long long pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Resolves symbolic links, because the /proc exe link names the resolved file. A path that cannot
// be resolved is compared as it was given.
std::string realPath(const std::string &path)
{
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer))
        return buffer;
    return path;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but may not
// be signalled. A zombie still counts as alive here.
bool isAlive(long long pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

ProcessWatch::~ProcessWatch()
{
    close();
}

void ProcessWatch::close()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
}

ProcessWatch::OpenResult ProcessWatch::open(long long pid, const std::string &expectedProgram, std::string *image,
                                            unsigned long *error)
{
    close();
    m_pid = pid;
    m_child = false;
    // Opened before the check, so that the process checked is the one waited for.
    m_pidfd = openPidfd(pid);
    if (m_pidfd < 0 && errno == ESRCH)
        return OpenResult::Gone;
    if (m_pidfd < 0 && !isAlive(pid))
        return OpenResult::Gone;
    if (m_pidfd >= 0) {
        // Ended but not yet reaped by its parent.
        pollfd entry{m_pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process ends; the zero timeout only asks for the
        // present state.
        if (::poll(&entry, 1, 0) > 0) {
            close();
            return OpenResult::Gone;
        }
    }
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) {
        // Kept now, since the kill inside isAlive may overwrite errno.
        const int saved = errno;
        if (!isAlive(pid)) {
            close();
            return OpenResult::Gone;
        }
        *error = static_cast<unsigned long>(saved);
        image->clear();
        close();
        // Another user's process: not one we could have been started by.
        return saved == EACCES || saved == EPERM ? OpenResult::OtherProgram : OpenResult::Failed;
    }
    buffer[n] = '\0';
    *image = buffer;
    if (*image != realPath(expectedProgram)) {
        close();
        return OpenResult::OtherProgram;
    }
    return OpenResult::Opened;
}

bool ProcessWatch::start(const std::string &program, const std::string &workingFolder, unsigned long *error)
{
    close();
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        *error = static_cast<unsigned long>(errno);
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        // A session of its own: not ended with the updater's terminal or process group.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // If the updater itself ran with a standard stream closed, null may be 0, 1 or 2 and
            // has to stay open.
            if (null > 2)
                ::close(null);
        }
        ::signal(SIGPIPE, SIG_DFL);
        int code = 0;
        if (::chdir(workingFolder.c_str()) == 0) {
            char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
            ::execv(program.c_str(), argv);
        }
        // Reached only when chdir or execv failed; the errno of either goes to the parent.
        code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    int code = 0;
    ssize_t n;
    // The parent's own write end is closed by now, so read returns 0 once exec closes the child's
    // copy, or delivers the child's errno.
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    m_pid = pid;
    m_child = true;
    if (n == sizeof code) {
        ::waitpid(pid, nullptr, 0);
        *error = static_cast<unsigned long>(code);
        m_pid = 0;
        return false;
    }
    // A failure here is accepted: waitForExit then polls with waitpid alone.
    m_pidfd = openPidfd(pid);
    return true;
}

bool ProcessWatch::waitForExit(int timeoutMs, int *exitCode)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_child) {
            int status = 0;
            const pid_t done = ::waitpid(static_cast<pid_t>(m_pid), &status, WNOHANG);
            // ECHILD means there is nothing left to reap, so the exit code is unknown and given as
            // -1. A child killed by signal 9 gives 128 + 9 = 137.
            if (done == static_cast<pid_t>(m_pid) || (done < 0 && errno == ECHILD)) {
                if (exitCode)
                    *exitCode = done < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                close();
                return true;
            }
        } else if (m_pidfd < 0 && !isAlive(m_pid)) {
            return true;
        }
        // Checked after the state, so a timeout of 0 still looks once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (m_pidfd >= 0) {
            pollfd entry{m_pidfd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            // For a child, readiness only wakes the loop; waitpid above must still reap it and
            // fetch the status.
            if (ready > 0 && !m_child)
                return true;
            if (ready < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            // No pidfd (older kernels): look again every 50 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(50, left.count())));
        }
    }
}

bool ProcessWatch::terminate(unsigned long *error)
{
    int result;
#ifdef SYS_pidfd_send_signal
    if (m_pidfd >= 0)
        result = static_cast<int>(::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0));
    else
#endif
        result = ::kill(static_cast<pid_t>(m_pid), SIGKILL);
    // ESRCH means the process has already ended, which is the wanted result. Success does not wait
    // for the end; that is left to waitForExit.
    if (result != 0 && errno != ESRCH) {
        *error = static_cast<unsigned long>(errno);
        return false;
    }
    return true;
}

} // namespace platform
