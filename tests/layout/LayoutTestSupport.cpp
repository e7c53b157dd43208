/*
 * Prepares what the layout tests run against and reads back what they leave: the process
 * environment, the shell log, modification times, process ids and office profiles.
 * useFakePowerShell() and restoreEnvironment() share one snapshot of PATH and SystemRoot held in
 * file-level variables; the first useFakePowerShell() takes it, and the two may then alternate
 * freely. The other functions stand alone and report a failure through their return value or an
 * empty list.
 */
#include "tests/layout/LayoutTestSupport.h"

#include "core/ShellLog.h"
#include "tests/support/TestProcess.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <windows.h>
#endif


namespace LayoutTestSupport {

namespace {
// Stays true once set, so a later call cannot save the already altered PATH as the original.
bool g_saved = false;
QByteArray g_savedPath;
QByteArray g_savedSystemRoot;
// qgetenv() gives an empty array for both an unset and an empty variable; this flag tells them
// apart on restoring.
bool g_hadSystemRoot = false;
} // namespace

QString fakePowerShellDir()
{
    return QStringLiteral(ORVEX_FAKE_POWERSHELL_DIR);
}

QString fakePowerShellProgram()
{
#ifdef Q_OS_WIN
    return fakePowerShellDir() + QStringLiteral("/powershell.exe");
#else
    return fakePowerShellDir() + QStringLiteral("/powershell");
#endif
}

void useFakePowerShell()
{
    if (!g_saved) {
        g_saved = true;
        g_savedPath = qgetenv("PATH");
        g_hadSystemRoot = qEnvironmentVariableIsSet("SystemRoot");
        g_savedSystemRoot = qgetenv("SystemRoot");
    }
#ifdef Q_OS_WIN
    // Windows itself (and Wine) has a powershell.exe under SystemRoot: a root without one
    // leaves the search path, as where SystemRoot is unset elsewhere.
    qputenv("PATH", QDir::toNativeSeparators(fakePowerShellDir()).toUtf8() + ';' + g_savedPath);
    qputenv("SystemRoot", QDir::toNativeSeparators(fakePowerShellDir() + QStringLiteral("/no-system-root")).toUtf8());
#else
    // Built from the saved PATH, not the current one, so repeated calls do not stack the folder.
    qputenv("PATH", QFile::encodeName(fakePowerShellDir()) + ':' + g_savedPath);
    qunsetenv("SystemRoot");
#endif
}

void restoreEnvironment()
{
    // Without a snapshot, the lines below would replace PATH with an empty value.
    if (!g_saved)
        return;
    qputenv("PATH", g_savedPath);
    if (g_hadSystemRoot)
        qputenv("SystemRoot", g_savedSystemRoot);
    else
        qunsetenv("SystemRoot");
}

QStringList prepLogMessages()
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    QStringList messages;
    const QString text = QString::fromUtf8(readFile(shellLogPath()));
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QString message = line;
        if (message.endsWith(QLatin1Char('\r')))
            message.chop(1);
        // "[03-14 09:26:53.589] [prep] x" becomes "[prep] x"; the prefix test below needs the
        // stamp gone.
        message.remove(stamp);
        if (message.startsWith(QLatin1String("[prep] ")))
            messages << message;
    }
    return messages;
}

bool setModifiedAgo(const QString &path, qint64 secondsAgo)
{
#ifdef Q_OS_WIN
    // The C library cannot set a folder's times on Windows; the system call can.
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                                      FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER stamp{{now.dwLowDateTime, now.dwHighDateTime}};
    // FILETIME counts units of 100 ns, 10000000 to a second: 60 seconds ago subtracts 600000000.
    stamp.QuadPart -= quint64(secondsAgo) * 10000000ull;
    const FILETIME then{stamp.LowPart, stamp.HighPart};
    // The null pointers leave the creation and access times as they are.
    const bool ok = SetFileTime(handle, nullptr, nullptr, &then);
    CloseHandle(handle);
    return ok;
#endif
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::last_write_time(fs::u8path(path.toUtf8().toStdString()),
                        fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo), ec);
    return !ec;
}

bool processAlive(qint64 pid)
{
    // An id of 0, which LayoutSession::scriptPid() gives when it has none, counts as not alive
    // without a lookup.
    return pid > 0 && TestProcess::isRunning(pid);
}

bool seedOfficeProfile(const QString &profile)
{
    QFile table(QStringLiteral(":/office_fonts.xcu"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = table.readAll();
    // For "/tmp/p" this fills "/tmp/p/user" and "/tmp/p-own/user"; a failure on the second leaves
    // the first written.
    for (const QString &dir : {profile, profile + QStringLiteral("-own")})
        if (!writeFile(dir + QStringLiteral("/user/registrymodifications.xcu"), bytes))
            return false;
    // The fontconfig file, beside the profile: office_tool's convert hands it on.
    QFile fontConfig(QStringLiteral(":/office_fonts.conf"));
    return fontConfig.open(QIODevice::ReadOnly)
           && writeFile(profile + QStringLiteral(".fonts.conf"),
                        fontConfig.readAll().replace("@SYSTEM_CONFIG@", "/etc/fonts/fonts.conf"));
}

} // namespace LayoutTestSupport
