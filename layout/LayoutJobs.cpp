#include "layout/LayoutJobs.h"

#include "core/AppPaths.h"
#include "core/ChunkBase64.h"
#include "core/FileChunks.h"
#include "core/JobId.h"
#include "core/PathComponent.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "layout/LayoutJob.h"
#include "layout/LayoutProtocol.h"
#include "layout/OfficeProcess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace {

const QString kOfficeProgramResource = QStringLiteral(":/office_layout.py");


bool isProcessRunning(const QProcess *process)
{
    return process && process->state() != QProcess::NotRunning;
}

// Windows PowerShell at its place under SystemRoot, or through the search path;
// empty where it cannot be had (every machine but a Windows one).
QString powerShellProgram()
{
    const QString systemRoot = qEnvironmentVariable("SystemRoot");
    if (!systemRoot.isEmpty()) {
        const QString path = systemRoot + QStringLiteral("/System32/WindowsPowerShell/v1.0/powershell.exe");
        if (QFileInfo::exists(path))
            return path;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("powershell")).isEmpty())
        return {};
    return QStringLiteral("powershell");
}

bool writeResource(const QString &resourcePath, const QString &target)
{
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile resource(resourcePath);
    // Put in place whole: a script cut short by a crash would run as it is next time.
    QSaveFile out(target);
    if (!resource.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return false;
    out.write(resource.readAll());
    out.commit();
    return true;
}

} // namespace

static_assert(LayoutTimings().officeIdleLimitMs == OfficeProcess::kIdleLimitMs);

LayoutJobs::LayoutJobs(QObject *parent, const LayoutTimings &timings)
    : QObject(parent)
    , m_office(new OfficeProcess(this, timings.officeIdleLimitMs))
    , m_runLimitMs(timings.runLimitMs)
    , m_killDelayMs(timings.killDelayMs)
    , m_cleanupWaitMs(timings.cleanupWaitMs)
{
}

LayoutJobs::~LayoutJobs()
{
    cleanupAll();
}

QString LayoutJobs::prepRoot()
{
    return AppPaths::tempFolder() + QStringLiteral("/zodarez_prep");
}

QString LayoutJobs::scriptResource()
{
    return QStringLiteral(":/prepare_pagemap.ps1");
}

LayoutJob *LayoutJobs::findJob(const QString &jobId) const
{
    const auto it = m_jobs.find(jobId);
    return it == m_jobs.end() ? nullptr : it->second.get();
}

QString LayoutJobs::prepBegin(const QString &fileName)
{
    const QString name = lastPathComponent(fileName);
    // "." and ".." would name the job folder or the prep root itself; a NUL would cut
    // the name the system sees short.
    const bool control = std::any_of(name.cbegin(), name.cend(),
                                     [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || control) {
        appendShellLog(QStringLiteral("[prep] begin rejected: bad fileName"));
        return {};
    }

    if (m_jobs.size() >= size_t(kMaxJobs)) {
        // One line for a run of refusals: a page that floods begins must not flood the log.
        if (!m_fullLogged) {
            m_fullLogged = true;
            appendShellLog(QStringLiteral("[prep] begin refused: %1 jobs open").arg(kMaxJobs));
        }
        return {};
    }
    m_fullLogged = false;

    const QString id = newJobId();
    auto job = std::make_unique<LayoutJob>();
    job->jobDir = prepRoot() + QLatin1Char('/') + id;
    job->docPath = job->jobDir + QLatin1Char('/') + name;
    QDir().mkpath(job->jobDir);

    // Unbuffered: each chunk goes to disk in the call that brought it.
    job->uploadFile.setFileName(job->docPath);
    if (!job->uploadFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        appendShellLog(QStringLiteral("[prep] begin failed: %1").arg(logText(job->docPath)));
        // The folder is this job's own, fresh and empty: nothing may stay of a failed begin.
        QDir(job->jobDir).removeRecursively();
        return {};
    }
    m_jobs[id] = std::move(job);
    appendShellLog(QStringLiteral("[prep] begin id=%1 file=%2").arg(id, logText(fileName)));
    return id;
}

bool LayoutJobs::prepAppend(const QString &jobId, const QString &chunkBase64)
{
    LayoutJob *job = findJob(jobId);
    if (!job || !job->uploadFile.isOpen())
        return false;
    // Characters outside the alphabet are skipped: the page's encoder may wrap lines.
    const QByteArray bytes = decodeChunkBase64(chunkBase64);
    if (job->uploadFile.write(bytes) == bytes.size())
        return true;
    // A document with a piece missing would only give a wrong layout later.
    if (!job->uploadFailed)
        appendShellLog(QStringLiteral("[prep] %1 append failed: %2").arg(jobId, job->uploadFile.errorString()));
    job->uploadFailed = true;
    return false;
}

void LayoutJobs::prepCleanup(const QString &jobId)
{
    const auto it = m_jobs.find(jobId);
    if (it == m_jobs.end())
        return;
    std::unique_ptr<LayoutJob> job = std::move(it->second);
    m_jobs.erase(it);
    cleanupLayoutJob(std::move(job), true);
}

void LayoutJobs::cleanupAll()
{
    while (!m_jobs.empty()) {
        auto it = m_jobs.begin();
        std::unique_ptr<LayoutJob> job = std::move(it->second);
        m_jobs.erase(it);
        cleanupLayoutJob(std::move(job), true, true);
    }
    // Scripts still ending from earlier removals: the bridge goes, so they must end now.
    while (!m_ending.empty()) {
        const auto it = m_ending.begin();
        QProcess *process = it->first;
        const QString dir = it->second;
        m_ending.erase(it);
        process->disconnect(this);
        stopAndWait(process);
        if (!dir.isEmpty())
            QDir(dir).removeRecursively();
        delete process;
    }
}

int LayoutJobs::endAll()
{
    int ended = 0;
    while (!m_jobs.empty()) {
        auto it = m_jobs.begin();
        std::unique_ptr<LayoutJob> job = std::move(it->second);
        m_jobs.erase(it);
        cleanupLayoutJob(std::move(job), true);
        ++ended;
    }
    return ended;
}

void LayoutJobs::cleanupLayoutJob(std::unique_ptr<LayoutJob> job, bool removeDir, bool wait)
{
    if (job->uploadFile.isOpen())
        job->uploadFile.close();
    if (job->timer && job->timer->isActive())
        job->timer->stop();
    if (QProcess *process = job->process) {
        // Nothing this process says from now on may reach the job table.
        process->disconnect(this);
        if (job->timer)
            job->timer->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            if (!wait) {
                // The page is answered at once; the folder goes when the script has ended.
                endInBackground(process, removeDir ? job->jobDir : QString());
                return;
            }
            stopAndWait(process);
        }
        process->deleteLater(); // takes the timer with it
    }
    if (removeDir)
        QDir(job->jobDir).removeRecursively();
}

void LayoutJobs::endInBackground(QProcess *process, const QString &jobDir)
{
    m_ending[process] = jobDir;
    connect(process, &QProcess::finished, this, [this, process] {
        const auto it = m_ending.find(process);
        if (it == m_ending.end())
            return;
        if (!it->second.isEmpty())
            QDir(it->second).removeRecursively();
        m_ending.erase(it);
        process->deleteLater();
    });
    process->terminate();
    // A script that ignores the polite stop is killed; the process is the context, so
    // the timer goes with it once it has ended.
    QTimer::singleShot(m_killDelayMs, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

void LayoutJobs::stopAndWait(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(m_cleanupWaitMs)) {
        process->kill();
        process->waitForFinished(m_cleanupWaitMs);
    }
}

void LayoutJobs::sweepLayoutDirs()
{
    const QDateTime cutoff = QDateTime::currentDateTime().addDays(-1);
    // Links are left alone: removing through one would empty a folder elsewhere.
    const QFileInfoList entries = QDir(prepRoot()).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        if (entry.lastModified() < cutoff)
            QDir(entry.absoluteFilePath()).removeRecursively();
    }
}

QString LayoutJobs::extractLayoutScript() const
{
    const QString target = AppPaths::appDataFolder() + QStringLiteral("/prep/prepare_pagemap.ps1");
    if (!writeResource(scriptResource(), target)) {
        appendShellLog(QStringLiteral("[prep] script extract failed"));
        return {};
    }
    return target;
}

QString LayoutJobs::extractOfficeProgram() const
{
    const QString target = AppPaths::appDataFolder() + QStringLiteral("/prep/office_layout.py");
    if (!writeResource(kOfficeProgramResource, target)) {
        appendShellLog(QStringLiteral("[prep] script extract failed"));
        return {};
    }
    return target;
}

bool LayoutJobs::prepareOfficeRun(LayoutJob *job, QString &program, QStringList &arguments)
{
    const QString script = extractOfficeProgram();
    if (script.isEmpty())
        return false;
    const QString office = OfficeProcess::findOffice();
    program = OfficeProcess::findPython(office);
    if (program.isEmpty())
        program = QStringLiteral("python3"); // fails to start, and says so
    arguments = {script, QStringLiteral("-DocPath"), job->docPath, QStringLiteral("-OutDir"), job->jobDir};
    // Without -Office the program reports that there is no engine; with an empty
    // one, that the engine is there but could not be started.
    if (!office.isEmpty()) {
        const bool running = job->road == 0 ? m_office->ensureRunning(office) : m_office->startFresh(office);
        arguments << QStringLiteral("-Office") << (running ? m_office->pipeName() : QString());
    }
    arguments << QStringLiteral("-Road") << QString::fromLatin1(LayoutProtocol::kOfficeRoads[job->road]);
    job->runnerName = QStringLiteral("LibreOffice");
    job->officeRun = true;
    return true;
}

void LayoutJobs::launchProcess(const QString &jobId, LayoutJob *job, const QString &program,
                               const QStringList &arguments)
{
    auto *process = new QProcess(this);
    job->process = process;
    if (job->timer) {
        job->timer->setParent(process);
    } else {
        job->timer = new QTimer(process);
        connect(job->timer, &QTimer::timeout, this, [this, jobId] { onLayoutTimeout(jobId); });
    }

    connect(process, &QProcess::readyReadStandardOutput, this, [this, jobId] { onLayoutStdout(jobId); });
    connect(process, &QProcess::readyReadStandardError, this, [this, jobId] { onLayoutStderr(jobId); });
    connect(process, &QProcess::errorOccurred, this,
            [this, jobId](QProcess::ProcessError error) { onLayoutProcessError(jobId, error); });
    connect(process, &QProcess::finished, this, [this, jobId](int exitCode, QProcess::ExitStatus exitStatus) {
        onLayoutProcessFinished(jobId, exitCode, exitStatus);
    });

    if (job->officeRun)
        m_office->watchJob(process);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QIODevice::ReadWrite);
}

bool LayoutJobs::takeNextRoad(const QString &jobId, LayoutJob *job)
{
    if (job->road + 1 >= int(std::size(LayoutProtocol::kOfficeRoads)))
        return false;
    ++job->road;
    const QString road = QString::fromLatin1(LayoutProtocol::kOfficeRoads[job->road]);
    appendShellLog(QStringLiteral("[prep] %1 office crashed, road %2").arg(jobId, road));
    QString program;
    QStringList arguments;
    if (!prepareOfficeRun(job, program, arguments))
        return false;
    // The ended process goes; the next one reports from the start again.
    QProcess *ended = job->process;
    ended->disconnect(this);
    job->timer->setParent(nullptr);
    ended->deleteLater();
    job->process = nullptr;
    job->lastError.clear();
    launchProcess(jobId, job, program, arguments);
    return true;
}

bool LayoutJobs::prepStart(const QString &jobId)
{
    LayoutJob *job = findJob(jobId);
    if (!job)
        return false;

    // A job runs once: a second start would orphan the first process, and a job
    // that already ended has had its one prepFinished.
    if (job->process || job->ended) {
        appendShellLog(QStringLiteral("[prep] %1 rejected: already started").arg(jobId));
        return false;
    }

    // The document on disk is not the one the page sent.
    if (job->uploadFailed) {
        appendShellLog(QStringLiteral("[prep] %1 rejected: upload incomplete").arg(jobId));
        finishLayoutJob(jobId, false, QStringLiteral("排版失败"));
        return false;
    }

    for (const auto &[otherId, other] : m_jobs) {
        if (otherId != jobId && isProcessRunning(other->process) && !other->ended) {
            appendShellLog(QStringLiteral("[prep] %1 rejected: job %2 still running").arg(jobId, otherId));
            finishLayoutJob(jobId, false, QStringLiteral("排版忙"));
            return false;
        }
    }

    job->uploadFile.close();

    // Windows PowerShell with WPS or Word where it can be had, LibreOffice elsewhere.
    QString program = powerShellProgram();
    QStringList arguments;
    if (!program.isEmpty()) {
        const QString script = extractLayoutScript();
        if (script.isEmpty()) {
            finishLayoutJob(jobId, false, QStringLiteral("脚本初始化失败"));
            return false;
        }
        arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-NoLogo"),
                     QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-File"),
                     script, QStringLiteral("-DocPath"), job->docPath, QStringLiteral("-OutDir"),
                     job->jobDir};
        job->runnerName = QStringLiteral("PowerShell");
    } else if (!prepareOfficeRun(job, program, arguments)) {
        finishLayoutJob(jobId, false, QStringLiteral("脚本初始化失败"));
        return false;
    }

    launchProcess(jobId, job, program, arguments);

    // A failed start may already have ended the job, and whoever heard of it may
    // have removed it.
    job = findJob(jobId);
    if (job && !job->ended && job->timer) {
        job->timer->setSingleShot(true);
        job->timer->start(m_runLimitMs);
    }
    return true;
}

void LayoutJobs::onLayoutStdout(const QString &jobId)
{
    const QLatin1String prefix(LayoutProtocol::kLinePrefix);
    const QLatin1String stageKey(LayoutProtocol::kStageKey);
    const QLatin1String errorKey(LayoutProtocol::kErrorKey);

    for (;;) {
        // Looked up for every line: a listener to prepStage may remove the job.
        LayoutJob *job = findJob(jobId);
        if (!job || !job->process || !job->process->canReadLine())
            return;
        const QString line = QString::fromUtf8(job->process->readLine()).trimmed();
        if (!line.startsWith(prefix))
            continue;

        const QString rest = line.mid(prefix.size());
        const qsizetype space = rest.indexOf(QLatin1Char(' '));
        const QString token = space < 0 ? rest : rest.left(space);
        const QString extra = space < 0 ? QString() : rest.mid(space + 1);

        if (token.startsWith(stageKey)) {
            Q_EMIT prepStage(jobId, token.mid(stageKey.size()), extra);
        } else if (token.startsWith(errorKey)) {
            job->lastError = token.mid(errorKey.size());
            appendShellLog(QStringLiteral("[prep] %1 %2").arg(jobId, logText(line)));
        }
    }
}

void LayoutJobs::onLayoutStderr(const QString &jobId)
{
    LayoutJob *job = findJob(jobId);
    if (!job || !job->process)
        return;
    job->stderrTail += job->process->readAllStandardError();
    if (job->stderrTail.size() > kStderrTailBytes)
        job->stderrTail = job->stderrTail.right(kStderrTailBytes);
}

void LayoutJobs::onLayoutTimeout(const QString &jobId)
{
    LayoutJob *job = findJob(jobId);
    if (!job || !isProcessRunning(job->process))
        return;
    appendShellLog(QStringLiteral("[prep] %1 timeout, terminate-then-kill").arg(jobId));
    job->lastError = QStringLiteral("排版超时");
    job->process->terminate();
    QTimer::singleShot(m_killDelayMs, this, [this, jobId] {
        LayoutJob *job = findJob(jobId);
        if (job && isProcessRunning(job->process))
            job->process->kill();
    });
}

void LayoutJobs::onLayoutProcessError(const QString &jobId, QProcess::ProcessError error)
{
    const LayoutJob *job = findJob(jobId);
    const QString text = job && job->process ? job->process->errorString() : QString();
    appendShellLog(QStringLiteral("[prep] %1 process error %2: %3").arg(jobId).arg(int(error)).arg(text));
    if (error == QProcess::FailedToStart)
        finishLayoutJob(jobId, false,
                      QStringLiteral("无法启动本地排版程序(%1): %2")
                          .arg(job && !job->runnerName.isEmpty() ? job->runnerName : QStringLiteral("PowerShell"), text));
    else
        finishLayoutJob(jobId, false, QString());
}

void LayoutJobs::onLayoutProcessFinished(const QString &jobId, int exitCode, QProcess::ExitStatus exitStatus)
{
    LayoutJob *job = findJob(jobId);
    // The office may crash on a document that it can print: that document is tried
    // again elsewhere before the page hears of it.
    if (job && !job->ended && job->officeRun && exitStatus == QProcess::NormalExit
        && exitCode == LayoutProtocol::kExitEngineCrashed && takeNextRoad(jobId, job))
        return;
    if (job && !job->ended && job->officeRun && job->road > 0)
        appendShellLog(QStringLiteral("[prep] %1 ended on road %2")
                           .arg(jobId, QString::fromLatin1(LayoutProtocol::kOfficeRoads[job->road])));
    finishLayoutJob(jobId, exitCode == LayoutProtocol::kExitOk, QString());
}

void LayoutJobs::finishLayoutJob(const QString &jobId, bool ok, const QString &errorText)
{
    LayoutJob *job = findJob(jobId);
    if (!job || job->ended)
        return;
    job->ended = true;
    QString error = errorText;

    if (ok) {
        QFile prepJson(job->jobDir + QLatin1Char('/') + QLatin1String(LayoutProtocol::kPrepJsonName));
        if (!prepJson.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("排版结果缺失");
            ok = false;
        } else {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(prepJson.readAll(), &parseError);
            const QJsonObject summary = doc.object();
            job->pagemapPath = summary.value(QStringLiteral("pagemap")).toString();
            job->docxPath = summary.value(QStringLiteral("docx")).toString();
            job->engine = summary.value(QStringLiteral("engine")).toString();
            if (parseError.error != QJsonParseError::NoError || job->pagemapPath.isEmpty()
                || !QFileInfo::exists(job->pagemapPath)) {
                error = QStringLiteral("排版结果无效");
                ok = false;
            }
        }
    }
    if (!ok && error.isEmpty())
        error = job->lastError.isEmpty() ? QStringLiteral("排版失败") : job->lastError;

    if (job->timer && job->timer->isActive())
        job->timer->stop();

    appendShellLog(QStringLiteral("[prep] finished id=%1 ok=%2 engine=%3 err=%4")
                       .arg(jobId, ok ? QStringLiteral("1") : QStringLiteral("0"), logText(job->engine), logText(error)));
    if (!ok && !job->stderrTail.isEmpty())
        appendShellLog(QStringLiteral("[prep] %1 stderr tail: %2")
                           .arg(jobId, QString::fromUtf8(job->stderrTail).simplified()));

    Q_EMIT prepFinished(jobId, ok, error);
}

QString LayoutJobs::prepTakePagemap(const QString &jobId) const
{
    const LayoutJob *job = findJob(jobId);
    if (!job || job->pagemapPath.isEmpty())
        return {};
    QFile file(job->pagemapPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString LayoutJobs::prepEngine(const QString &jobId) const
{
    const LayoutJob *job = findJob(jobId);
    return job ? job->engine : QString();
}

int LayoutJobs::prepDocxChunkCount(const QString &jobId, int chunkSize) const
{
    const LayoutJob *job = findJob(jobId);
    if (!job || job->docxPath.isEmpty())
        return 0;
    return fileChunkCount(QFileInfo(job->docxPath).size(), chunkSize);
}

QString LayoutJobs::prepDocxChunk(const QString &jobId, int index, int chunkSize) const
{
    const LayoutJob *job = findJob(jobId);
    if (!job || job->docxPath.isEmpty())
        return {};
    return readFileChunkBase64(job->docxPath, index, chunkSize);
}
