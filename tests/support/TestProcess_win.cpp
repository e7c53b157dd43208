/*
 * Answers questions about a process through a handle opened from its id. isRunning() and
 * killIfFrom() hold the handle in a PinnedProcess, while isGone() only tries to open one, since an
 * ended process can still have its object.
 */
#include "tests/support/TestProcess.h"

#include <QDir>

#include <windows.h>

namespace TestProcess {

namespace {

// The handle pins the process: the program read and the end sent through it are that
// process's, even once its id is given to another one.
class PinnedProcess
{
public:
    explicit PinnedProcess(qint64 pid, DWORD access)
        : m_handle(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid)))
    {
    }
    ~PinnedProcess()
    {
        if (m_handle)
            CloseHandle(m_handle);
    }
    PinnedProcess(const PinnedProcess &) = delete;
    PinnedProcess &operator=(const PinnedProcess &) = delete;

    // A process handle is signalled once the process has ended, so a wait of 0 ms that times out
    // means it still runs.
    bool running() const { return m_handle && WaitForSingleObject(m_handle, 0) == WAIT_TIMEOUT; }
    QString program() const
    {
        wchar_t buffer[MAX_PATH * 4];
        DWORD size = MAX_PATH * 4;
        if (!running() || !QueryFullProcessImageNameW(m_handle, 0, buffer, &size))
            return {};
        return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(size)));
    }
    bool kill() const
    {
        if (!TerminateProcess(m_handle, 1))
            return false;
        // TerminateProcess returns before the process has ended, hence the wait, which needs
        // SYNCHRONIZE.
        WaitForSingleObject(m_handle, 5000);
        return true;
    }

private:
    HANDLE m_handle;
};

// The added slash keeps C:/tmp/ab/x.exe from counting as inside C:/tmp/a.
bool within(const QString &program, const QString &folder)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    return !program.isEmpty() && program.startsWith(absolute + QLatin1Char('/'), Qt::CaseInsensitive);
}

} // namespace

bool isRunning(qint64 pid)
{
    return PinnedProcess(pid, 0).running();
}

bool isGone(qint64 pid)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return true;
    // Left open, this handle would itself keep the process object alive.
    CloseHandle(process);
    return false;
}

bool killIfFrom(qint64 pid, const QString &folder)
{
    const PinnedProcess process(pid, PROCESS_TERMINATE);
    return within(process.program(), folder) && process.kill();
}

} // namespace TestProcess
