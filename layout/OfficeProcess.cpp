#include "layout/OfficeProcess.h"

#include "core/AppPaths.h"
#include "core/ShellLog.h"
#include "platform/ProcessControl.h"
#include "platform/ProcessWatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <iterator>

namespace {

// soffice asks to be started again after it has set up a new profile.
constexpr int kExitRestart = 81;
// Exit codes of a layout job that ended by itself (success, no engine, open failed).
constexpr int kCleanJobExits[] = {0, 3, 4};
// In a profile folder: the process id of the office running on it.
const QString kOfficePidFile = QStringLiteral("office.pid");
// A profile folder without a lock file was left by a client that held none; it is
// taken for a leftover once it has not changed for this long.
constexpr int kUnlockedLeftoverDays = 1;

QString lockPathOf(const QString &profileDir)
{
    return profileDir + QStringLiteral(".lock");
}

// What the system itself would start: an executable binary or script. A wrapper that
// starts the office for us (bubblewrap) would hand anything else to a shell, and the
// office would seem to end by itself instead of not starting.
bool isStartable(const QString &program, QString *why)
{
#ifdef Q_OS_UNIX
    QFile file(program);
    if (!QFileInfo(program).isExecutable() || !file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("%1 cannot be run").arg(program);
        return false;
    }
    const QByteArray head = file.read(4);
    if (!head.startsWith("\x7f" "ELF") && !head.startsWith("#!")) {
        *why = QStringLiteral("%1 is not a program").arg(program);
        return false;
    }
#else
    Q_UNUSED(program);
    Q_UNUSED(why);
#endif
    return true;
}

} // namespace

OfficeProcess::OfficeProcess(const QString &programResource, QObject *parent, int idleLimitMs, qint64 minFreeBytes)
    : QObject(parent)
    , m_idleTimer(new QTimer(this))
    , m_programResource(programResource)
    , m_minFreeBytes(minFreeBytes)
{
    const QString id = QString::number(QCoreApplication::applicationPid());
    m_profileDir = profileRoot() + QLatin1Char('/') + id;
    m_pipeName = QStringLiteral("orvex_office_") + id;
    m_idleTimer->setSingleShot(true);
    m_idleTimer->setInterval(idleLimitMs);
    connect(m_idleTimer, &QTimer::timeout, this, [this] {
        appendShellLog(QStringLiteral("[prep] office idle, stopping"));
        stop();
    });
}

OfficeProcess::~OfficeProcess()
{
    stop();
    QDir(m_profileDir).removeRecursively();
    if (m_lock)
        m_lock->unlock();
}

QString OfficeProcess::profileRoot()
{
    // The user's own cache folder, never a temporary folder other users share: whoever
    // made a shared root first would keep every other user's office from starting.
    return AppPaths::cacheFolder() + QStringLiteral("/zodarez_office");
}

bool OfficeProcess::makeProfileRoot()
{
    const QString root = profileRoot();
    QDir().mkpath(root);
    // Only this user may write there: the office runs what its profile holds.
    const QFileInfo info(root);
    if (!info.isDir() || info.isSymLink())
        return false;
    return QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

int OfficeProcess::sweepLeftovers()
{
    int removed = 0;
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-kUnlockedLeftoverDays);
    // Links are left alone: removing through one would empty a folder elsewhere.
    const QFileInfoList entries = QDir(profileRoot()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QString dir = entry.absoluteFilePath();
        if (QFileInfo(dir) == QFileInfo(m_profileDir))
            continue;
        const QString lockPath = lockPathOf(dir);
        std::unique_ptr<QLockFile> lock;
        if (QFileInfo::exists(lockPath)) {
            // Taken only when its owner has gone (a lock of a process that no longer
            // runs is stale); a living client's stays held.
            lock = std::make_unique<QLockFile>(lockPath);
            lock->setStaleLockTime(0);
            if (!lock->tryLock(0))
                continue;
        } else if (entry.lastModified() >= cutoff) {
            continue;
        }
        endLeftoverOffice(dir);
        QDir(dir).removeRecursively();
        if (lock)
            lock->unlock();
        appendShellLog(QStringLiteral("[prep] office leftovers of an ended client removed: %1").arg(entry.fileName()));
        ++removed;
    }
    return removed;
}

void OfficeProcess::endLeftoverOffice(const QString &profileDir) const
{
    QFile pidFile(profileDir + QLatin1Char('/') + kOfficePidFile);
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    bool number = false;
    const qint64 pid = pidFile.readAll().trimmed().toLongLong(&number);
    const QString office = findOffice();
    if (!number || pid <= 0 || office.isEmpty())
        return;
    platform::ProcessWatch process;
    std::string image;
    unsigned long error = 0;
    if (process.open(pid, QFile::encodeName(office).toStdString(), &image, &error)
        != platform::ProcessWatch::OpenResult::Opened)
        return;
    // The id may have been given to another client's office since: only the one
    // whose command line names this folder is ended.
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
    const QByteArray profileUrl = QUrl::fromLocalFile(profileDir).toString(QUrl::FullyEncoded).toUtf8();
    if (!commandLine.open(QIODevice::ReadOnly) || !commandLine.readAll().contains(profileUrl + '\0'))
        return;
    if (process.terminate(&error))
        process.waitForExit(kStopWaitMs);
}

QString OfficeProcess::findOffice()
{
    for (const QString &name : {QStringLiteral("soffice"), QStringLiteral("libreoffice")}) {
        const QString found = QStandardPaths::findExecutable(name);
        if (found.isEmpty())
            continue;
        // The start script forks the real program; a kill must reach the program.
        const QFileInfo real(QFileInfo(found).canonicalFilePath());
        const QString binary = real.absolutePath() + QStringLiteral("/soffice.bin");
        return QFileInfo::exists(binary) ? binary : real.absoluteFilePath();
    }
    return {};
}

QString OfficeProcess::findPython(const QString &office)
{
    if (!office.isEmpty()) {
        const QString dir = QFileInfo(office).absolutePath();
        for (const QString &name : {QStringLiteral("python.exe"), QStringLiteral("python")}) {
            const QFileInfo own(dir + QLatin1Char('/') + name);
            if (own.isFile() && own.isExecutable())
                return own.absoluteFilePath();
        }
    }
    // The distribution's own interpreter carries its uno module; one earlier on the
    // search path (a user's own Python) usually does not.
    const QFileInfo system(QStringLiteral("/usr/bin/python3"));
    if (system.isFile() && system.isExecutable())
        return system.absoluteFilePath();
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

bool OfficeProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 OfficeProcess::processId() const
{
    return isRunning() ? m_process->processId() : 0;
}

bool OfficeProcess::installScript() const
{
    const QString target =
        m_profileDir + QStringLiteral("/user/Scripts/python/") + QFileInfo(m_programResource).fileName();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile resource(m_programResource);
    QFile out(target);
    if (!resource.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = resource.readAll();
    return out.write(bytes) == bytes.size() && out.flush();
}

bool OfficeProcess::ensureRunning(const QString &office)
{
    m_idleTimer->stop();
    // A removed job's program may still be ending, its work still going on inside
    // the office: the office starts anew rather than run two jobs at once.
    if (m_job && m_job->state() != QProcess::NotRunning) {
        m_job->disconnect(this);
        appendShellLog(QStringLiteral("[prep] office killed: the previous job is still ending"));
        kill();
    }
    m_job = nullptr;
    m_failure = LayoutError::None;
    m_failureDetail.clear();
    if (isRunning() && office == m_office)
        return true;
    if (isRunning())
        stop();
    m_office = office;
    if (!m_lock) {
        if (!makeProfileRoot())
            appendShellLog(QStringLiteral("[prep] office profile root not private: %1").arg(profileRoot()));
        m_lock = std::make_unique<QLockFile>(lockPathOf(m_profileDir));
        m_lock->setStaleLockTime(0);
        // A lock left by an earlier process of the same id is stale and taken over.
        if (!m_lock->tryLock(0))
            appendShellLog(QStringLiteral("[prep] office lock not taken: %1").arg(lockPathOf(m_profileDir)));
    }
    if (!m_swept) {
        m_swept = true;
        sweepLeftovers();
    }
    QString why;
    if (spaceOr(LayoutError::None, &why) == LayoutError::OfficeNoSpace)
        return failed(LayoutError::OfficeNoSpace, why);
    if (!installScript()) {
        appendShellLog(QStringLiteral("[prep] office profile cannot be written: %1").arg(m_profileDir));
        const LayoutError error = spaceOr(LayoutError::OfficeProfileUnwritable, &why);
        return failed(error, error == LayoutError::OfficeNoSpace ? why : m_profileDir);
    }
    installFontTable();
    if (!isStartable(office, &why))
        return failed(LayoutError::StartFailed, why);
    m_starts = 0;
    startProcess();
    if (!isRunning())
        return failed(LayoutError::StartFailed, m_process ? m_process->errorString() : QString());
    return true;
}

void OfficeProcess::installFontTable() const
{
    // The first user settings of a new profile; the office keeps them in the file
    // it writes from then on.
    const QString target = m_profileDir + QStringLiteral("/user/registrymodifications.xcu");
    if (QFileInfo::exists(target))
        return;
    QFile resource(QStringLiteral(":/office_fonts.xcu"));
    QFile out(target);
    if (!resource.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        appendShellLog(QStringLiteral("[prep] office font table not installed: %1").arg(target));
        return;
    }
    const QByteArray bytes = resource.readAll();
    if (out.write(bytes) != bytes.size() || !out.flush())
        appendShellLog(QStringLiteral("[prep] office font table not installed: %1").arg(target));
}

bool OfficeProcess::isolateJob(QProcess &process) const
{
    if (isolation() == OfficeSandbox::Kind::None)
        return false;
    m_sandbox->apply(process);
    return true;
}

QString OfficeProcess::installFontConfig(const QProcessEnvironment &environment) const
{
    // Written at every start: the system's file it includes may have moved since.
    QString system = environment.value(QStringLiteral("FONTCONFIG_FILE"));
    if (system.isEmpty() || !QFileInfo(system).isFile())
        system = QStringLiteral("/etc/fonts/fonts.conf");
    QFile resource(QStringLiteral(":/office_fonts.conf"));
    const QString target = m_profileDir + QStringLiteral("/fonts.conf");
    QSaveFile out(target);
    if (!resource.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        appendShellLog(QStringLiteral("[prep] office fontconfig file not written: %1").arg(target));
        return {};
    }
    QByteArray bytes = resource.readAll();
    bytes.replace("@SYSTEM_CONFIG@", system.toHtmlEscaped().toUtf8());
    if (out.write(bytes) != bytes.size() || !out.commit()) {
        appendShellLog(QStringLiteral("[prep] office fontconfig file not written: %1").arg(target));
        return {};
    }
    return target;
}

LayoutError OfficeProcess::failure(QString *detail) const
{
    *detail = m_failureDetail;
    return m_failure;
}

bool OfficeProcess::failed(LayoutError error, const QString &detail)
{
    m_failure = error;
    m_failureDetail = detail;
    const char *cause = error == LayoutError::OfficeNoSpace             ? "no room on the disk"
                        : error == LayoutError::OfficeProfileUnwritable ? "profile cannot be written"
                                                                        : "program cannot be started";
    appendShellLog(QStringLiteral("[prep] office cannot run: %1: %2").arg(QLatin1String(cause), detail));
    return false;
}

LayoutError OfficeProcess::spaceOr(LayoutError error, QString *detail) const
{
    // The folder may not be there yet (or be what could not be made): its nearest
    // existing parent is on the same disk.
    QString dir = m_profileDir;
    while (!dir.isEmpty() && !QFileInfo(dir).isDir() && QFileInfo(dir).absolutePath() != dir)
        dir = QFileInfo(dir).absolutePath();
    const QStorageInfo storage(dir);
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < m_minFreeBytes) {
        *detail = QStringLiteral("%1 bytes free under %2, %3 needed")
                      .arg(storage.bytesAvailable())
                      .arg(dir)
                      .arg(m_minFreeBytes);
        return LayoutError::OfficeNoSpace;
    }
    return error;
}

bool OfficeProcess::startFresh(const QString &office)
{
    if (m_job)
        m_job->disconnect(this);
    m_job = nullptr;
    kill();
    return ensureRunning(office);
}

void OfficeProcess::startProcess()
{
    if (m_process) {
        m_process->disconnect(this);
        m_process->deleteLater();
    }
    m_process = new QProcess(this);
    m_stopping = false;
    ++m_starts;
    connect(m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, status); });
    m_process->setProgram(m_office);
    m_process->setArguments({QStringLiteral("--headless"), QStringLiteral("--invisible"), QStringLiteral("--nologo"),
                             QStringLiteral("--norestore"), QStringLiteral("--nodefault"),
                             QStringLiteral("--nolockcheck"),
                             QStringLiteral("--accept=pipe,name=%1;urp;").arg(m_pipeName),
                             QStringLiteral("-env:UserInstallation=")
                                 + QUrl::fromLocalFile(m_profileDir).toString(QUrl::FullyEncoded)});
    // The office's own temporary files (a folder per start, kept when it is killed)
    // stay inside its folder, which goes with the client.
    const QString temp = m_profileDir + QStringLiteral("/temp");
    QDir(temp).removeRecursively();
    QDir().mkpath(temp);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : {QStringLiteral("TMPDIR"), QStringLiteral("TMP"), QStringLiteral("TEMP")})
        environment.insert(name, QDir::toNativeSeparators(temp));
    const QString fontConfig = installFontConfig(environment);
    if (!fontConfig.isEmpty())
        environment.insert(QStringLiteral("FONTCONFIG_FILE"), fontConfig);
    m_process->setProcessEnvironment(environment);
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_UNIX
    // A client that is killed runs no destructor; the office must not outlive it.
    m_process->setChildProcessModifier([] { platform::endWithParent(); });
#endif
    isolate();
    m_process->start();
    // A fork and exec: this returns at once, with the failure when there is one.
    if (!m_process->waitForStarted(5000)) {
        appendShellLog(QStringLiteral("[prep] office cannot be started: %1").arg(m_process->errorString()));
        return;
    }
    appendShellLog(QStringLiteral("[prep] office started pid=%1").arg(m_process->processId()));
    // For the client after this one, should this one be killed and the office not.
    QFile pidFile(m_profileDir + QLatin1Char('/') + kOfficePidFile);
    if (pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        pidFile.write(QByteArray::number(m_process->processId()));
    Q_EMIT started(m_process->processId());
}

void OfficeProcess::isolate()
{
    if (!m_sandbox) {
        m_sandbox = OfficeSandbox::choose(m_isolationChoices);
        appendShellLog(QStringLiteral("[prep] ") + m_sandbox->description());
    }
    m_sandbox->apply(*m_process);
}

void OfficeProcess::onFinished(int exitCode, QProcess::ExitStatus status)
{
    if (!m_stopping && status == QProcess::NormalExit && exitCode == kExitRestart && m_starts < 3) {
        startProcess(); // the layout program is still waiting for the pipe
        return;
    }
    if (!m_stopping)
        appendShellLog(QStringLiteral("[prep] office ended by itself, code %1").arg(exitCode));
    m_idleTimer->stop();
    m_jobsDone = 0;
    const bool byItself = !m_stopping;
    Q_EMIT stopped();
    if (byItself) {
        QString detail = status == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("code %1").arg(exitCode);
        const LayoutError error = spaceOr(LayoutError::OfficeEnded, &detail);
        Q_EMIT endedByItself(error, detail);
    }
}

void OfficeProcess::watchJob(QProcess *job)
{
    m_job = job;
    connect(job, &QProcess::finished, this,
            [this, job](int exitCode, QProcess::ExitStatus status) { onJobFinished(job, exitCode, status); });
    connect(job, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && isRunning())
            m_idleTimer->start();
    });
}

void OfficeProcess::onJobFinished(QProcess *job, int exitCode, QProcess::ExitStatus status)
{
    // A job whose office has been replaced meanwhile says nothing about the new one.
    if (job != m_job || !isRunning())
        return;
    const bool clean = status == QProcess::NormalExit
                       && std::find(std::begin(kCleanJobExits), std::end(kCleanJobExits), exitCode)
                              != std::end(kCleanJobExits);
    if (!clean) {
        appendShellLog(QStringLiteral("[prep] office killed after an unfinished job"));
        kill();
        return;
    }
    if (++m_jobsDone >= kJobsPerProcess) {
        appendShellLog(QStringLiteral("[prep] office recycled after %1 jobs").arg(m_jobsDone));
        stop();
        return;
    }
    m_idleTimer->start();
}

void OfficeProcess::kill()
{
    m_idleTimer->stop();
    if (!isRunning())
        return;
    m_stopping = true;
    m_process->kill();
    m_process->waitForFinished(kStopWaitMs);
}

void OfficeProcess::stop()
{
    m_idleTimer->stop();
    if (!isRunning())
        return;
    m_stopping = true;
    m_process->terminate();
    if (!m_process->waitForFinished(kStopWaitMs)) {
        m_process->kill();
        m_process->waitForFinished(kStopWaitMs);
    }
}
