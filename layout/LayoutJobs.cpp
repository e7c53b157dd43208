#include "layout/LayoutJobs.h"

#include "core/AppPaths.h"
#include "core/ChunkBase64.h"
#include "core/FileChunks.h"
#include "core/JobId.h"
#include "core/PathComponent.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "layout/LayoutCommand.h"
#include "layout/LayoutJob.h"
#include "layout/LayoutProtocol.h"
#include "layout/LayoutRunner.h"
#include "layout/OfficeProcess.h"
#include "layout/OfficeRunner.h"
#include "layout/PowerShellRunner.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTimer>

#include <algorithm>

namespace {

bool isProcessRunning(const QProcess *process)
{
    return process && process->state() != QProcess::NotRunning;
}

} // namespace

static_assert(LayoutTimings().officeIdleLimitMs == OfficeProcess::kIdleLimitMs);

LayoutJobs::LayoutJobs(QObject *parent, const LayoutTimings &timings)
    : QObject(parent)
    , m_runLimitMs(timings.runLimitMs)
    , m_killDelayMs(timings.killDelayMs)
    , m_cleanupWaitMs(timings.cleanupWaitMs)
{
    // The runners in the order they are asked; a job runs with the first available.
    // Windows PowerShell with WPS or Word wherever it can be had, that is on Windows:
    // theirs are the pages users see. LibreOffice everywhere else.
    m_runners.push_back(std::make_unique<PowerShellRunner>());
    m_runners.push_back(std::make_unique<OfficeRunner>(timings.officeIdleLimitMs, timings.officeMinFreeBytes));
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
    return PowerShellRunner::scriptResource();
}

OfficeProcess *LayoutJobs::office() const
{
    for (const auto &runner : m_runners)
        if (OfficeProcess *kept = runner->keptProcess())
            return kept;
    return nullptr;
}

LayoutJob *LayoutJobs::findJob(const QString &jobId) const
{
    const auto it = m_jobs.find(jobId);
    return it == m_jobs.end() ? nullptr : it->second.get();
}

LayoutRunner *LayoutJobs::pickRunner() const
{
    for (const auto &runner : m_runners)
        if (runner->available())
            return runner.get();
    return nullptr;
}

QString LayoutJobs::runningJobOtherThan(const QString &jobId) const
{
    for (const auto &[otherId, other] : m_jobs)
        if (otherId != jobId && isProcessRunning(other->process) && !other->ended)
            return otherId;
    return {};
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

void LayoutJobs::launchProcess(const QString &jobId, LayoutJob *job, const LayoutCommand &command)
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

    if (OfficeProcess *kept = job->runner->keptProcess()) {
        kept->watchJob(process);
        // The process is the context: an office that ends later says nothing to a
        // job whose run has gone.
        connect(kept, &OfficeProcess::endedByItself, process,
                [this, jobId, process](LayoutError error, const QString &detail) {
                    onOfficeEndedByItself(jobId, process, error, detail);
                });
    }
    process->setProgram(command.program);
    process->setArguments(command.arguments);
    if (command.isolated) {
        if (OfficeProcess *kept = job->runner->keptProcess())
            kept->isolateJob(*process);
    }
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QIODevice::ReadWrite);
}

bool LayoutJobs::runAgain(const QString &jobId, LayoutJob *job)
{
    ++job->attempt;
    const std::optional<LayoutCommand> command = job->runner->command(*job);
    if (!command) {
        // The page hears why the next road could not be taken.
        job->lastError = job->runner->commandFailure(&job->lastErrorDetail);
        return false;
    }
    // The ended process goes; the next one reports from the start again. The timer
    // goes on: the run limit covers every attempt.
    QProcess *ended = job->process;
    ended->disconnect(this);
    job->timer->setParent(nullptr);
    ended->deleteLater();
    job->process = nullptr;
    job->lastError = LayoutError::None;
    job->lastErrorDetail.clear();
    job->officeReached = false;
    launchProcess(jobId, job, *command);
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
        finishLayoutJob(jobId, LayoutError::Failed, QStringLiteral("upload incomplete"));
        return false;
    }

    const QString running = runningJobOtherThan(jobId);
    if (!running.isEmpty()) {
        appendShellLog(QStringLiteral("[prep] %1 rejected: job %2 still running").arg(jobId, running));
        finishLayoutJob(jobId, LayoutError::Busy, QStringLiteral("job %1 still running").arg(running));
        return false;
    }

    job->uploadFile.close();

    job->runner = pickRunner();
    const std::optional<LayoutCommand> command = job->runner ? job->runner->command(*job) : std::nullopt;
    if (!command) {
        QString detail;
        const LayoutError error = job->runner ? job->runner->commandFailure(&detail) : LayoutError::ProgramUnavailable;
        finishLayoutJob(jobId, error, detail);
        return false;
    }
    launchProcess(jobId, job, *command);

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
            if (token.mid(stageKey.size()) == QLatin1String(LayoutProtocol::kStageEngine))
                job->officeReached = true;
            Q_EMIT prepStage(jobId, token.mid(stageKey.size()), extra);
        } else if (token.startsWith(errorKey)) {
            const QString code = token.mid(errorKey.size());
            job->lastError = reportedLayoutError(code);
            job->lastErrorDetail = code;
            appendShellLog(QStringLiteral("[prep] %1 %2").arg(jobId, logText(line)));
        }
    }
}

void LayoutJobs::onOfficeEndedByItself(const QString &jobId, QProcess *process, LayoutError error,
                                       const QString &detail)
{
    LayoutJob *job = findJob(jobId);
    // Once the program has reached the office, it tells of the office's end itself
    // ("engine-crashed"), and the job takes its next road.
    if (!job || job->ended || job->process != process || job->officeReached || !isProcessRunning(process))
        return;
    appendShellLog(QStringLiteral("[prep] %1 office ended before the layout reached it: %2").arg(jobId, detail));
    finishLayoutJob(jobId, error, detail);
    // The program would wait for the office in vain; whoever heard of the end may
    // have removed the job and its process with it.
    if (findJob(jobId) && isProcessRunning(process))
        process->kill();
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
    job->lastError = LayoutError::TimedOut;
    job->lastErrorDetail = QStringLiteral("no end within %1 ms").arg(m_runLimitMs);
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
        finishLayoutJob(jobId, LayoutError::StartFailed, text);
    else
        finishLayoutJob(jobId, LayoutError::Failed, QStringLiteral("process error %1").arg(int(error)));
}

void LayoutJobs::onLayoutProcessFinished(const QString &jobId, int exitCode, QProcess::ExitStatus exitStatus)
{
    LayoutJob *job = findJob(jobId);
    if (job && !job->ended) {
        if (exitStatus == QProcess::NormalExit && job->runner->triesAgain(jobId, job->attempt, exitCode)
            && runAgain(jobId, job))
            return;
        job->runner->lastRunEnded(jobId, job->attempt);
    }
    if (exitCode == LayoutProtocol::kExitOk)
        finishLayoutJob(jobId, LayoutError::None);
    else
        finishLayoutJob(jobId, LayoutError::Failed, QStringLiteral("exit code %1").arg(exitCode));
}

void LayoutJobs::finishLayoutJob(const QString &jobId, LayoutError error, const QString &detail)
{
    LayoutJob *job = findJob(jobId);
    if (!job || job->ended)
        return;
    job->ended = true;
    LayoutResult result{error, detail, job->runner ? job->runner->name() : QString(), QString()};

    if (result.ok()) {
        QFile prepJson(job->jobDir + QLatin1Char('/') + QLatin1String(LayoutProtocol::kPrepJsonName));
        if (!prepJson.open(QIODevice::ReadOnly)) {
            result.error = LayoutError::ResultMissing;
            result.detail = QStringLiteral("no %1").arg(QLatin1String(LayoutProtocol::kPrepJsonName));
        } else {
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(prepJson.readAll(), &parseError);
            const QJsonObject summary = doc.object();
            job->pagemapPath = summary.value(QStringLiteral("pagemap")).toString();
            job->docxPath = summary.value(QStringLiteral("docx")).toString();
            job->engine = summary.value(QStringLiteral("engine")).toString();
            if (parseError.error != QJsonParseError::NoError) {
                result.error = LayoutError::ResultInvalid;
                result.detail = parseError.errorString();
            } else if (job->pagemapPath.isEmpty() || !QFileInfo::exists(job->pagemapPath)) {
                result.error = LayoutError::ResultInvalid;
                result.detail = QStringLiteral("page map missing: %1").arg(logText(job->pagemapPath));
            }
        }
    }
    if (result.error == LayoutError::Failed && job->lastError != LayoutError::None) {
        result.error = job->lastError;
        result.detail = job->lastErrorDetail;
    }
    result.engine = job->engine;

    if (job->timer && job->timer->isActive())
        job->timer->stop();
    const QByteArray tail = result.ok() ? QByteArray() : job->stderrTail;

    // A copy: whoever hears of the end may remove the job, and the id with it.
    const QString id = jobId;
    Q_EMIT prepFinished(id, result);
    // After the end that the bridge logs; nothing of the job is read from here on.
    if (!tail.isEmpty())
        appendShellLog(QStringLiteral("[prep] %1 stderr tail: %2").arg(id, QString::fromUtf8(tail).simplified()));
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
