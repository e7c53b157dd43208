/*
 * Runs the archive program three times in turn: a plain listing, a long listing and the
 * extraction. run() starts a child process and returns; onFinished() judges the result by m_step
 * and starts the next run, so m_step, m_process and m_timedOut belong to the current run. The
 * extraction starts only after checkListing() has passed both listings.
 */
#include "update/PackageUnpack.h"

#include "platform/ArchiveTool.h"
#include "update/PackageExtraction.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

PackageUnpack::PackageUnpack(const QString &packageFile, const QString &stagingDir, int timeLimitMs, QObject *parent)
    : UpdateJob(parent)
    , m_packageFile(packageFile)
    , m_stagingDir(stagingDir)
    , m_timeLimitMs(timeLimitMs)
{
}

PackageUnpack::~PackageUnpack()
{
    // A program still running belongs to nobody now; kill it without waiting.
    if (m_process) {
        m_process->disconnect(this);
        releaseProcess();
    }
}

void PackageUnpack::doStart()
{
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    connect(m_limit, &QTimer::timeout, this, [this] { onTimeLimit(); });
    run(Step::ListNames, {QStringLiteral("-tf"), QDir::toNativeSeparators(m_packageFile)});
}

void PackageUnpack::run(Step step, const QStringList &arguments)
{
    m_step = step;
    m_timedOut = false;
    auto *process = new QProcess(this);
    m_process = process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : platform::archiveToolEnvironment())
        environment.insert(QString::fromStdWString(name), QString::fromStdWString(value));
    process->setProcessEnvironment(environment);
    // onFinished() needs no output from the extraction, so it goes to the null device instead of
    // piling up in QProcess's buffer.
    if (step == Step::Extract)
        process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, int(status)); });
    // Other errors, such as a crash, are followed by finished and judged there; a failed start
    // brings no finished.
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onStartFailed();
    });
    // The timer starts first, because a failed start can be reported from within start(), and
    // onStartFailed() must then find it running to stop it.
    m_limit->start(m_timeLimitMs);
    process->start(QString::fromStdWString(platform::archiveToolProgram()), arguments);
}

void PackageUnpack::onStartFailed()
{
    m_limit->stop();
    const QString error = m_process->errorString();
    m_process->deleteLater();
    finish(UpdateError::ArchiveProgramFailed, error);
}

void PackageUnpack::onTimeLimit()
{
    // Ended as failed once the program is gone (its finished follows the kill).
    m_timedOut = true;
    m_process->kill();
}

void PackageUnpack::onFinished(int exitCode, int exitStatus)
{
    m_limit->stop();
    QProcess *process = m_process;
    // deleteLater() acts only back in the event loop, so the process can still be read below.
    process->deleteLater();
    // Tested first, since a killed program also ends abnormally and would be reported as
    // ArchiveProgramFailed.
    if (m_timedOut) {
        finish(UpdateError::ArchiveTimedOut);
        return;
    }
    if (exitStatus != QProcess::NormalExit || exitCode != 0) {
        finish(UpdateError::ArchiveProgramFailed, process->errorString());
        return;
    }
    const QByteArray output = process->readAllStandardOutput();
    QString error;
    switch (m_step) {
    case Step::ListNames:
        m_names = output;
        run(Step::ListDetails, {QStringLiteral("-tvf"), QDir::toNativeSeparators(m_packageFile)});
        return;
    case Step::ListDetails:
        if (!PackageExtraction::checkListing(m_names, output, &error)) {
            finish(UpdateError::ArchiveUnsafe, error);
            return;
        }
        run(Step::Extract, {QStringLiteral("-xf"), QDir::toNativeSeparators(m_packageFile), QStringLiteral("-C"),
                            QDir::toNativeSeparators(m_stagingDir)});
        return;
    case Step::Extract:
        if (!PackageExtraction::checkUnpacked(m_stagingDir, &error)) {
            finish(UpdateError::ArchiveUnsafe, error);
            return;
        }
        finish();
        return;
    }
}

void PackageUnpack::doKill()
{
    if (m_limit)
        m_limit->stop();
    if (!m_process)
        return;
    // The job's own handlers go first, so that the finished caused by the kill cannot start
    // another run or end the job.
    m_process->disconnect(this);
    const bool extracting = m_step == Step::Extract;
    // A copy for the lambda, which may run after this job is gone.
    const QString stagingDir = m_stagingDir;
    QProcess *process = m_process;
    if (extracting && process->state() == QProcess::NotRunning)
        QDir(stagingDir).removeRecursively();
    // What the program wrote goes once it can write no more.
    else if (extracting)
        connect(process, &QProcess::finished, process, [stagingDir] { QDir(stagingDir).removeRecursively(); });
    releaseProcess();
}

// Detaches the process so that it outlives the job: as a child it would be destroyed with it, and
// QProcess's destructor waits for a running program.
void PackageUnpack::releaseProcess()
{
    QProcess *process = m_process;
    m_process = nullptr;
    process->setParent(nullptr);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}
