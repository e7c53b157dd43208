#pragma once

#include <string>

namespace platform {

// A process the updater waits on: the client it takes over from, or the program it
// started again. The handle (pidfd, process handle) pins the process, so a reused
// process id can never be mistaken for it once it is open.
class ProcessWatch
{
public:
    enum class OpenResult { Opened, Gone, OtherProgram, Failed };

    ProcessWatch() = default;
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;

    // Opens the process with this id when its program file is expectedProgram; the
    // image found is left in *image for the log.
    OpenResult open(long long pid, const std::string &expectedProgram, std::string *image, unsigned long *error);
    // Starts a program with no arguments in its own folder as working folder, without
    // handing it any of our handles, so that it outlives the updater.
    bool start(const std::string &program, const std::string &workingFolder, unsigned long *error);

    long long pid() const { return m_pid; }
    // True when the process has ended within the time; a started one's exit code is
    // then in *exitCode (a crash counts as a non-zero code).
    bool waitForExit(int timeoutMs, int *exitCode = nullptr);
    // Ends the process at once (TerminateProcess, SIGKILL).
    bool terminate(unsigned long *error);

private:
    void close();

    long long m_pid = 0;
    bool m_child = false;
#ifdef _WIN32
    void *m_handle = nullptr;
#else
    int m_pidfd = -1;
#endif
};

} // namespace platform
