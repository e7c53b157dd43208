#include "tests/layout/LayoutTestSupport.h"

#include "core/ShellLog.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <signal.h>

namespace LayoutTestSupport {

namespace {
bool g_saved = false;
QByteArray g_savedPath;
QByteArray g_savedSystemRoot;
bool g_hadSystemRoot = false;
} // namespace

QString fakePowerShellDir()
{
    return QStringLiteral(ORVEX_FAKE_POWERSHELL_DIR);
}

void useFakePowerShell()
{
    if (!g_saved) {
        g_saved = true;
        g_savedPath = qgetenv("PATH");
        g_hadSystemRoot = qEnvironmentVariableIsSet("SystemRoot");
        g_savedSystemRoot = qgetenv("SystemRoot");
    }
    qputenv("PATH", QFile::encodeName(fakePowerShellDir()) + ':' + g_savedPath);
    qunsetenv("SystemRoot");
}

void restoreEnvironment()
{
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
        message.remove(stamp);
        if (message.startsWith(QLatin1String("[prep] ")))
            messages << message;
    }
    return messages;
}

bool setModifiedAgo(const QString &path, qint64 secondsAgo)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::last_write_time(fs::path(QFile::encodeName(path).toStdString()),
                        fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo), ec);
    return !ec;
}

bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

} // namespace LayoutTestSupport
