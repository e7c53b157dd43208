/*
 * Starts the built client from a temporary installation folder with a prepared environment, and
 * reads back what the run left behind. start() sets up the program, a recording xdg-open and the
 * service addresses; the later calls build on these. Logs and opened addresses are read from files
 * at the moment of the call, so they can be polled while the client runs.
 */
#include "tests/startup/OrvexProcess.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <unistd.h>

#ifndef ORVEX_EXECUTABLE
#error "ORVEX_EXECUTABLE must name the built client"
#endif

namespace {

// A file that does not exist yet reads as empty text, so a test may ask before the client has
// written anything.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

OrvexProcess::OrvexProcess(const QString &display, const QString &serviceBase)
    : m_display(display), m_serviceBase(serviceBase)
{
}

OrvexProcess::~OrvexProcess()
{
    // The client is ended and waited for before the members go, since their temporary folders are
    // still in use by it.
    if (isRunning()) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool OrvexProcess::writeAppFile(const QString &name, const QByteArray &content) const
{
    // Folders are not created: a name with a subfolder needs that folder to exist.
    QFile file(m_install.filePath(name));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool OrvexProcess::start()
{
    // The program finds its installation by its own path, so it runs from a copy
    // (a hard link where the file system allows).
    const QString program = m_install.filePath(QStringLiteral("Orvex"));
    // Linking fails across file systems, and then a copy is made. Neither replaces an existing
    // file, so start() succeeds at most once per object.
    if (::link(ORVEX_EXECUTABLE, QFile::encodeName(program).constData()) != 0
        && !QFile::copy(QStringLiteral(ORVEX_EXECUTABLE), program))
        return false;

    // What the system browser gets, recorded by a stand-in first on the PATH.
    const QString bin = m_home.path() + QStringLiteral("/bin");
    QDir().mkpath(bin);
    QFile opener(bin + QStringLiteral("/xdg-open"));
    if (!opener.open(QIODevice::WriteOnly))
        return false;
    // Appends its first argument as one line, so several opened addresses are kept in order.
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + QFile::encodeName(m_home.path()) + "/opened.txt\"\n");
    // Closed before the client can run it: the text must be on disk, and a script open for writing
    // may not be executable.
    opener.close();
    opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("HOME"), m_home.path());
    environment.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    // A value inherited from the test run would change where the client's log messages go.
    environment.remove(QStringLiteral("QT_FORCE_STDERR_LOGGING"));
    environment.insert(QStringLiteral("VELMORA_WEB_URL"), m_serviceBase + QStringLiteral("/client/"));
    environment.insert(QStringLiteral("VELMORA_VERSION_URL"), m_serviceBase + QStringLiteral("/api/version"));
    environment.insert(QStringLiteral("VELMORA_LOG_URL"), m_serviceBase + QStringLiteral("/api/client-log"));
    environment.insert(QStringLiteral("VELMORA_OTA_URL"), m_serviceBase + QStringLiteral("/download/velmora-ota.json"));
    // Inserted last, so a value set by the test overrides the ones above.
    environment.insert(m_extra);
    m_process.setProcessEnvironment(environment);
    m_process.setWorkingDirectory(m_home.path());
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file and not a pipe, so it cannot fill up and block the client, and
    // endReport() can read it at any time.
    m_process.setStandardOutputFile(m_home.path() + QStringLiteral("/output.txt"));
    m_process.start(program, {});
    return m_process.waitForStarted(10000);
}

bool OrvexProcess::startAnother(QProcess &process) const
{
    // The environment is the one start() stored, which is why start() has to come first.
    process.setProcessEnvironment(m_process.processEnvironment());
    process.setWorkingDirectory(m_home.path());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The caller owns this process and has to end it; the destructor here stops just the first
    // one.
    process.start(m_install.filePath(QStringLiteral("Orvex")), {});
    return process.waitForStarted(10000);
}

bool OrvexProcess::waitForExit(int timeoutMs)
{
    // True at once if the client is not running, which includes one that was never started.
    return !isRunning() || m_process.waitForFinished(timeoutMs);
}

int OrvexProcess::exitCode() const
{
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString OrvexProcess::shellLog() const
{
    // The path is worked out in the test's own process, so it is right as long as test and client
    // share the same per-user folders.
    return readText(AppPaths::appDataFolder() + QStringLiteral("/shell.log"));
}

QString OrvexProcess::updateLog() const
{
    return readText(AppPaths::appDataFolder() + QStringLiteral("/update.log"));
}

QString OrvexProcess::openedUrls() const
{
    return readText(m_home.path() + QStringLiteral("/opened.txt"));
}

QString OrvexProcess::endReport() const
{
    // Keeps the last 2000 characters, where the reason for an early end is most likely to be.
    const auto tail = [](const QString &text) { return text.right(2000); };
    QString state = isRunning() ? QStringLiteral("still running")
        : m_process.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code %1").arg(m_process.exitCode())
                                                         : QStringLiteral("crashed (%1)").arg(m_process.errorString());
    return QStringLiteral("client %1\n--- output ---\n%2\n--- shell log ---\n%3")
        .arg(state, tail(readText(m_home.path() + QStringLiteral("/output.txt"))), tail(shellLog()));
}
