/*
 * Drives one self-update attempt per process, from the check at the start to the handoff to the
 * external updater. startupCheck() first tries a release staged earlier, then runs a check; a due
 * update goes through an incremental or a package delivery into the staging folder, and
 * finishDelivery() either hands off or keeps the files for the next start. One job runs at a time
 * in m_job, and m_busy and m_stage tell the slots and the time-out whether the attempt is still
 * alive. Failures meet in endAttempt(), which clears up and emits startupCheckDone.
 */
#include "update/OtaUpdater.h"

#include "core/AppPaths.h"
#include "core/ClientVersion.h"
#include "core/InstallId.h"
#include "core/ProxyCredentials.h"
#include "core/ServiceSettings.h"
#include "platform/ProcessControl.h"
#include "platform/UpdateFileNames.h"
#include "update/CheckPace.h"
#include "update/Handoff.h"
#include "update/IncrementalDelivery.h"
#include "update/PackageDelivery.h"
#include "update/RetryAfter.h"
#include "update/StagedRelease.h"
#include "update/UpdateCheck.h"
#include "update/UpdateJournal.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QDateTime>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

OtaUpdater::OtaUpdater(const OtaTimings &timings, ModeStandIn modeStandIn, QObject *parent)
    : QObject(parent)
    , m_timings(timings)
    , m_modeStandIn(std::move(modeStandIn))
    , m_manifestUrl(ServiceSettings::manifestUrlOverride().value_or(ServiceSettings::defaultManifestUrl()))
{
}

// QObject's own destructor deletes the children in the order they were added, and m_network is
// created before the first job, so without this step the manager would go first.
OtaUpdater::~OtaUpdater()
{
    // The jobs go before the network manager whose replies they still hold.
    qDeleteAll(findChildren<UpdateJob *>(QString(), Qt::FindDirectChildrenOnly));
}

bool OtaUpdater::isBusy() const
{
    return m_busy;
}

// Both tests are needed, since m_stage keeps its last value: after a failed handoff it still reads
// Handoff while m_busy is false.
bool OtaUpdater::isHandingOff() const
{
    return m_busy && m_stage == UpdateStage::Handoff;
}

// The flag does not stop or restart anything in flight. finishDelivery() reads it when the files
// are ready and then keeps them staged instead of handing off, so a call during the delivery still
// takes effect.
void OtaUpdater::continueInBackground()
{
    if (m_background)
        return;
    m_background = true;
    // The start no longer waits for this check; should it never end, the next start
    // knows it was slow all the same. The splash may end the wait before a check counts
    // as slow: it is noted once it does.
    if (!m_checkRunning)
        return;
    // The time left until the check counts as slow. With a limit of 3000 ms and a call 1000 ms
    // into the check, 2000 ms remain and the timer below is set to 2001, because noteCheckTime()
    // calls a check slow only above the limit, not at it.
    const qint64 slowInMs = m_checkStartedMs + m_timings.slowCheckMs - QDateTime::currentMSecsSinceEpoch();
    if (slowInMs < 0) {
        noteCheckTime(QStringLiteral("still running"));
        return;
    }
    QTimer::singleShot(int(slowInMs) + 1, this, [this] {
        // A check that ended in the meantime has already been noted by onCheckDone().
        if (m_checkRunning)
            noteCheckTime(QStringLiteral("still running"));
    });
}

bool OtaUpdater::lastCheckWasSlow() const
{
    return CheckPace::lastCheckWasSlow(m_timings.slowCheckMs);
}

// May run twice for one slow check, first as "still running" and again when it ends; the second
// call stores the full time.
void OtaUpdater::noteCheckTime(const QString &what)
{
    const qint64 elapsedMs = QDateTime::currentMSecsSinceEpoch() - m_checkStartedMs;
    const bool slow = elapsedMs > m_timings.slowCheckMs;
    // A fast check is stored only when the last one was slow, which clears that mark for the next
    // start. Fast after fast writes nothing.
    if (slow || lastCheckWasSlow())
        CheckPace::storeCheckTime(elapsedMs);
    if (slow)
        appendUpdateLog(QStringLiteral("[ota] manifest check %1 after %2 ms: the next start checks in the background")
                            .arg(what)
                            .arg(elapsedMs));
}

qint64 OtaUpdater::bytesArrived() const
{
    if (const auto *incremental = qobject_cast<const IncrementalDelivery *>(m_job.data()))
        return incremental->bytesArrived();
    // The package's progress is read from the size of its file on disk, so it counts what has been
    // written there.
    if (qobject_cast<const PackageDelivery *>(m_job.data()) && !m_packageFile.isEmpty())
        return QFileInfo(m_packageFile).size();
    return 0;
}

qint64 OtaUpdater::bytesDue() const
{
    if (const auto *incremental = qobject_cast<const IncrementalDelivery *>(m_job.data()))
        return incremental->deltaBytes();
    if (qobject_cast<const PackageDelivery *>(m_job.data()))
        return m_manifest.packageSize;
    return 0;
}

void OtaUpdater::startupCheck()
{
    // Returns without a signal, because the attempt under way emits startupCheckDone itself unless
    // it ends in a handoff.
    if (m_busy)
        return;
    // A failed attempt is not repeated within this process, but whoever waits for the signal must
    // still get it.
    if (m_failed) {
        Q_EMIT startupCheckDone();
        return;
    }
    const QString appDir = AppPaths::appFolder();
    if (!QFile::exists(appDir + QLatin1Char('/') + QLatin1String(platform::updaterFileName()))) {
        appendUpdateLog(QStringLiteral("[ota] no update.exe beside app, skip (portable?)"));
        Q_EMIT startupCheckDone();
        return;
    }

    // Beside the application folder, never inside it: the updater copies from here into it.
    m_stagingDir = QDir::cleanPath(appDir + QStringLiteral("/../") + QLatin1String(platform::updateStagingFolderName()));
    // Comes before the clean-up below, which would delete the staged files, and before the
    // deferral, which holds back requests only: a staged install makes none.
    if (installStaged())
        return;
    // No usable record describes what is left here, so it must not mix with the files of a new
    // delivery.
    if (QFileInfo::exists(m_stagingDir))
        QDir(m_stagingDir).removeRecursively();

    // A busy service or failed checks named a time before which no start asks again.
    const UpdateDeferral deferral = storedDeferral();
    if (deferral.holdsAt(QDateTime::currentMSecsSinceEpoch(), m_timings.deferral)) {
        appendUpdateLog(QStringLiteral("[ota] no update request before %1 (%2)")
                            .arg(utcTimestampText(QDateTime::fromMSecsSinceEpoch(deferral.untilMs(), Qt::UTC)),
                                 UpdateDeferral::causeName(deferral.cause())));
        Q_EMIT startupCheckDone();
        return;
    }

    // Created on first need, so a start that ends above sets up no network access.
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        ProxyCredentials::attach(m_network);
    }
    UpdateCheck::Settings settings;
    settings.manifestUrl = m_manifestUrl;
    settings.transferTimeoutMs = m_timings.manifestTransferTimeoutMs;
    settings.deferral = m_timings.deferral;
    settings.installId = [] { return InstallId::forThisUser(); };
    settings.random = [] { return QRandomGenerator::global()->generateDouble(); };
    auto *check = new UpdateCheck(m_network, settings, this);
    // The start time and the running flag are set, and the job adopted and connected, before
    // start(), so that a check ending at once is still timed and handled.
    m_checkStartedMs = QDateTime::currentMSecsSinceEpoch();
    m_checkRunning = true;
    adoptJob(check);
    connect(check, &Job::done, this, [this, check] { onCheckDone(check); });
    check->start();
}

// Must be called before the job starts: the stage it reports becomes the one named in failure
// lines and records, and the one onSilentTimeout() tests.
void OtaUpdater::adoptJob(UpdateJob *job)
{
    m_job = job;
    connect(job, &UpdateJob::stageEntered, this, [this](UpdateStage stage) { m_stage = stage; });
}

void OtaUpdater::releaseJob(UpdateJob *job)
{
    // Deferred because this runs inside a slot of the job's own signal; the callers go on reading
    // the job's results until control returns to the event loop.
    job->deleteLater();
    // endAttempt() may have cleared the pointer already, and a later job must not be dropped for
    // an earlier one.
    if (m_job == job)
        m_job = nullptr;
}

// True only when the delivery ended without an error and its attempt is still open. On false the
// caller must simply return, since any failure has been reported here.
bool OtaUpdater::releaseDelivery(UpdateJob *job)
{
    releaseJob(job);
    // A delivery killed by the failure report or the time-out has been accounted for.
    if (job->killed() || !m_busy)
        return false;
    if (job->errorCode() != UpdateError::None) {
        if (job->serviceBusy())
            reportServiceBusy(job->error(), *job->serviceBusy());
        else
            reportFailure(job->error(), updateFailureKind(job->errorCode()));
        return false;
    }
    return true;
}

void OtaUpdater::onCheckDone(UpdateJob *job)
{
    releaseJob(job);
    m_checkRunning = false;
    noteCheckTime(QStringLiteral("ended"));
    const auto *check = static_cast<UpdateCheck *>(job);
    // No update due is an ordinary end: m_failed stays false and nothing is recorded against a
    // version.
    if (job->killed() || !check->updateDue()) {
        Q_EMIT startupCheckDone();
        return;
    }

    // Taken over into members because the check is already marked for deletion, while the
    // delivery, the records and keepStaged() need the manifest later.
    m_manifest = check->manifest();
    m_manifestDocument = check->manifestDocument();
    m_targetVersion = m_manifest.version;
    m_attemptRecorded = false;
    m_stage = UpdateStage::Check;

    // Never stopped: once the attempt has ended it fires into nothing.
    auto *silentTimer = new QTimer(this);
    silentTimer->setObjectName(QStringLiteral("otaSilentTimeout"));
    silentTimer->setSingleShot(true);
    connect(silentTimer, &QTimer::timeout, this, [this] { onSilentTimeout(); });
    // One limit covers the whole attempt: if an incremental delivery falls back to the package
    // after 4 s of the 25 s, the package has the remaining 21 s, pauses between tries included.
    silentTimer->start(m_timings.silentTimeoutMs);

    // The per-file way needs both the file list and the store's base address; with either missing
    // the full package is fetched.
    const bool incremental = !m_manifest.files.isEmpty() && !m_manifest.otaBase.isEmpty();
    const QUrl fullUrl(m_manifest.packageUrl, QUrl::TolerantMode);
    if (m_modeStandIn) {
        m_busy = true;
        if (incremental)
            m_modeStandIn(*this, QStringLiteral("incremental"), m_targetVersion, QUrl(), QString(), 0);
        else
            m_modeStandIn(*this, QStringLiteral("full"), m_targetVersion, fullUrl, m_manifest.packageSha256, 1);
        return;
    }
    if (incremental)
        startIncremental();
    else
        startFullDownload(fullUrl);
}

void OtaUpdater::onSilentTimeout()
{
    if (!m_busy)
        return;
    // The external updater is being started; the handoff ends the process or reports itself.
    if (m_stage == UpdateStage::Handoff)
        return;
    reportFailure(UpdateError::SilentTimeout);
}

// Keeps one record per attempt: the first call wins and later ones do nothing until
// m_attemptRecorded is reset. A call without a kind means that the handoff is about to happen, one
// with a kind that the attempt failed.
void OtaUpdater::recordAttempt(const QString &reason, std::optional<UpdateFailureKind> kind)
{
    if (m_attemptRecorded)
        return;
    m_attemptRecorded = true;
    writeUpdateRecord(m_targetVersion, updateStageName(m_stage), reason,
                      kind ? updateFailureKindName(*kind) : QString());
    if (!kind) {
        // -1 stands for a manifest without a serial.
        storePendingInstall(m_targetVersion, m_manifest.serial.value_or(-1));
        // The attempt got through: the back-off's streak ends.
        storeDeferral(UpdateDeferral());
        return;
    }
    // The updater never ran: there is no install to see through.
    takePendingInstall();
    // A failure that counts against the version sets no back-off; the record written above is what
    // speaks against it.
    if (countsAgainstVersion(*kind))
        return;
    // Not the version's fault: it is tried again, but not by every start in a row.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The stored number of failures is passed on, so the streak grows across starts until an
    // attempt reaches the handoff.
    const UpdateDeferral next = UpdateDeferral::afterFailure(now, storedDeferral().failures(),
                                                             QRandomGenerator::global()->generateDouble(),
                                                             m_timings.deferral);
    storeDeferral(next);
    appendUpdateLog(QStringLiteral("[ota] back-off after %1 failed attempt(s): %2 not blocked, no update request "
                                   "before %3 (%4 s)")
                        .arg(next.failures())
                        .arg(m_targetVersion,
                             utcTimestampText(QDateTime::fromMSecsSinceEpoch(next.untilMs(), Qt::UTC)))
                        .arg((next.untilMs() - now) / 1000));
}

void OtaUpdater::reportFailure(UpdateError code, const QString &detail)
{
    reportFailure(updateFailureText(code, detail), updateFailureKind(code));
}

// The line and the record come before endAttempt(), while m_stage and the target still describe
// the failed step.
void OtaUpdater::reportFailure(const QString &reason, UpdateFailureKind kind)
{
    appendUpdateLog(QStringLiteral("[ota] FAILED: stage=%1 kind=%2 local=%3 target=%4 reason=%5")
                        .arg(updateStageName(m_stage), updateFailureKindName(kind), QLatin1String(kClientVersion),
                             m_targetVersion, reason));
    recordAttempt(reason, kind);
    endAttempt();
}

void OtaUpdater::reportServiceBusy(const QString &reason, const ServiceBusy &busy)
{
    appendUpdateLog(QStringLiteral("[ota] FAILED: stage=%1 kind=%2 local=%3 target=%4 reason=%5")
                        .arg(updateStageName(m_stage), updateFailureKindName(UpdateFailureKind::Service),
                             QLatin1String(kClientVersion), m_targetVersion, reason));
    // The service asked for time: the version is not blocked, later starts wait instead.
    // This stands for the attempt's one record.
    if (!m_attemptRecorded) {
        m_attemptRecorded = true;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const UpdateDeferral previous = storedDeferral();
        const RetryAfter retryAfter = RetryAfter::parse(busy.retryAfter, QDateTime::fromMSecsSinceEpoch(now, Qt::UTC),
                                                        m_timings.deferral.retryAfterLimitMs);
        // Only a header that parses to a usable wait is followed. Any other kind falls back to the
        // back-off used for ordinary failures, with its random part.
        const bool clockProblem = retryAfter.kind() != RetryAfter::Kind::Wait;
        const UpdateDeferral next =
            clockProblem ? UpdateDeferral::afterFailure(now, previous.failures(),
                                                        QRandomGenerator::global()->generateDouble(), m_timings.deferral)
                         : UpdateDeferral::afterRetryAfter(now, retryAfter.waitMs(), previous.failures(),
                                                           m_timings.deferral);
        // Replaces the stored deferral, from which startupCheck() reads the time before which
        // later starts send no request.
        storeDeferral(next);
        appendUpdateLog(QStringLiteral("[ota] service busy (HTTP %1, Retry-After: %2)%3: not counted against %4, "
                                       "no update request before %5")
                            .arg(busy.status)
                            .arg(QString::fromLatin1(busy.retryAfter),
                                 clockProblem ? QStringLiteral(", a clock is wrong, backing off") : QString(),
                                 m_targetVersion,
                                 utcTimestampText(QDateTime::fromMSecsSinceEpoch(next.untilMs(), Qt::UTC))));
    }
    endAttempt();
}

void OtaUpdater::endAttempt()
{
    // Everything the delivery has in flight ends here: transfers are aborted (each
    // abort is handled at once, as the delivery handles any failed transfer) and the
    // archive program is killed.
    if (UpdateJob *job = m_job) {
        // Cleared before kill(), whose abort can bring the job's done signal straight back here:
        // releaseDelivery() then sees a killed job and stops, so the failure is not reported
        // twice. A second deleteLater() on the same object does no harm.
        m_job = nullptr;
        job->kill();
        job->deleteLater();
    }
    // Removed only after the job is killed, since until then it may still be writing into the
    // folder or the package file.
    if (!m_stagingDir.isEmpty() && QFileInfo::exists(m_stagingDir))
        QDir(m_stagingDir).removeRecursively();
    if (!m_packageFile.isEmpty())
        QFile::remove(m_packageFile);
    m_busy = false;
    // Set before the signal, so a slot that calls startupCheck() again gets an immediate end and
    // not a new attempt.
    m_failed = true;
    Q_EMIT startupCheckDone();
}

// Relies on m_manifest, m_stagingDir and m_network, which startupCheck() and onCheckDone() have
// set by now.
void OtaUpdater::startIncremental()
{
    m_busy = true;
    IncrementalDelivery::Settings settings;
    settings.appDir = AppPaths::appFolder();
    settings.stagingDir = m_stagingDir;
    settings.transferTimeoutMs = m_timings.fileTransferTimeoutMs;
    settings.retry = m_timings.fileRetry;
    auto *delivery = new IncrementalDelivery(m_network, m_manifest, settings, this);
    adoptJob(delivery);
    connect(delivery, &Job::done, this, [this, delivery] { onIncrementalDone(delivery); });
    delivery->start();
}

void OtaUpdater::onIncrementalDone(UpdateJob *job)
{
    if (!releaseDelivery(job))
        return;
    const auto *delivery = static_cast<IncrementalDelivery *>(job);
    switch (delivery->outcome()) {
    // The installed files already match, so the attempt ends without a failure, a record or a
    // handoff.
    case IncrementalDelivery::Outcome::NothingToDo:
        m_busy = false;
        Q_EMIT startupCheckDone();
        return;
    // The delta is not worth fetching file by file. m_busy drops only for a moment:
    // startFullDownload() sets it again before control returns to the event loop.
    case IncrementalDelivery::Outcome::TooLarge:
        m_busy = false;
        startFullDownload(delivery->fallbackPackageUrl());
        return;
    case IncrementalDelivery::Outcome::Staged:
        finishDelivery(delivery->stagedPaths(), false);
        return;
    }
}

void OtaUpdater::startFullDownload(const QUrl &url)
{
    m_busy = true;
    // Set here as well as by the job's signal, so a failure before the job reports its first stage
    // is not logged under the check.
    m_stage = UpdateStage::Download;
    // Kept in a member because bytesArrived() measures this file, and keepStaged() and
    // endAttempt() delete it.
    m_packageFile = AppPaths::tempFolder() + QLatin1Char('/')
                    + QString::fromStdString(platform::updatePackageFileName(m_targetVersion.toStdString()));
    PackageDelivery::Settings settings;
    settings.version = m_targetVersion;
    settings.url = url;
    settings.expectedSha256 = m_manifest.packageSha256;
    settings.packageSize = m_manifest.packageSize;
    settings.packageFile = m_packageFile;
    settings.stagingDir = m_stagingDir;
    settings.transferTimeoutMs = m_timings.packageTransferTimeoutMs;
    settings.retry = m_timings.packageRetry;
    settings.archiveTimeLimitMs = m_timings.archiveTimeLimitMs;
    auto *delivery = new PackageDelivery(m_network, settings, this);
    adoptJob(delivery);
    connect(delivery, &Job::done, this, [this, delivery] { onPackageDone(delivery); });
    delivery->start();
}

void OtaUpdater::onPackageDone(UpdateJob *job)
{
    // The delivery's file list is read only after this test, as a failed or killed one has nothing
    // to hand on.
    if (!releaseDelivery(job))
        return;
    finishDelivery(static_cast<PackageDelivery *>(job)->stagedFiles(), true);
}

// Both deliveries meet here. The list must be in the staging folder before either way on, because
// the handoff passes its path to the updater.
void OtaUpdater::finishDelivery(const QStringList &stagedPaths, bool removeStagingOnListFailure)
{
    const QString listName = QLatin1String(platform::updateListFileName());
    const QString listPath = m_stagingDir + QLatin1Char('/') + listName;
    // The list describes the installation; it is never one of its files.
    QStringList paths = stagedPaths;
    if (paths.removeAll(listName) > 0)
        appendUpdateLog(QStringLiteral("[ota] %1 in the release left out: it is the updater's list").arg(listName));
    if (Handoff::writeDeltaList(listPath, paths)) {
        if (m_background)
            keepStaged(paths);
        else
            handoff(listPath);
        return;
    }
    if (removeStagingOnListFailure)
        QDir(m_stagingDir).removeRecursively();
    reportFailure(UpdateError::ListNotWritten);
}

void OtaUpdater::keepStaged(const QStringList &paths)
{
    // Unpacked already: the package is not needed again.
    if (!m_packageFile.isEmpty())
        QFile::remove(m_packageFile);
    // Recorded last, once the list is written, so a record never points to a half-finished staging
    // folder. If recording fails, reportFailure() removes the staged files too.
    if (!StagedRelease::record(m_manifestDocument, m_stagingDir, paths)) {
        reportFailure(UpdateError::ListNotWritten);
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] %1 staged in the background (%2 files, staging=%3): installed at the next start")
                        .arg(m_targetVersion)
                        .arg(paths.size())
                        .arg(m_stagingDir));
    // Ends the attempt without endAttempt(), which would delete the files the next start is to
    // install. The silent timer later finds m_busy false and does nothing.
    m_busy = false;
    Q_EMIT startupCheckDone();
}

// True means that this start is taken care of, by a handoff or by a reported failure, and the
// caller must not go on to a check. False lets startupCheck() clear the staging folder and ask for
// a manifest.
bool OtaUpdater::installStaged()
{
    const StagedRelease staged = StagedRelease::read();
    if (!staged.isValid())
        return false;
    // One try: whatever happens now, the record is not used again.
    StagedRelease::discard();
    QString why;
    if (!staged.isInstallable(m_stagingDir, &why)) {
        appendUpdateLog(QStringLiteral("[ota] staged %1 not installed: %2").arg(staged.version(), why));
        return false;
    }
    const QString listPath = m_stagingDir + QLatin1Char('/') + QLatin1String(platform::updateListFileName());
    m_targetVersion = staged.version();
    // Its serial goes with the install handed off, as for one fetched now.
    m_manifest = readManifestContent(staged.manifest());
    m_attemptRecorded = false;
    m_busy = true;
    m_failed = false;
    appendUpdateLog(QStringLiteral("[ota] installing %1 staged at an earlier start (%2 files, no download)")
                        .arg(m_targetVersion)
                        .arg(staged.paths().size()));
    if (!Handoff::writeDeltaList(listPath, staged.paths())) {
        reportFailure(UpdateError::ListNotWritten);
        // Still true: reportFailure() has already emitted startupCheckDone, and a check now would
        // emit it a second time.
        return true;
    }
    handoff(listPath);
    return true;
}

// Needs a filled staging folder with its list. On success m_busy stays true and no
// startupCheckDone follows, because the process is about to end.
void OtaUpdater::handoff(const QString &listPath)
{
    // From here the silent time-out no longer acts.
    m_stage = UpdateStage::Handoff;

    // The updater replaces the application folder, so it must not run from there.
    const QString copy = AppPaths::tempFolder() + QLatin1Char('/') + QLatin1String(platform::updaterCopyFileName());
    // Windows refuses to delete a read-only file: a stale copy marked so is made writable first.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::WriteOwner);
    // QFile::copy() does not overwrite, so a copy left by an earlier handoff would make the next
    // one fail.
    QFile::remove(copy);
    const QString appDir = AppPaths::appFolder();
    if (!QFile::copy(appDir + QLatin1Char('/') + QLatin1String(platform::updaterFileName()), copy)) {
        QDir(m_stagingDir).removeRecursively();
        reportFailure(UpdateError::UpdaterNotCopied);
        return;
    }

    // Recorded before the updater runs: should a later start still find the old version
    // installed, the updater refused or rolled back this one, and that counts against it.
    recordAttempt(QStringLiteral("pre-handoff"));
    appendUpdateLog(QStringLiteral("[ota] handoff to update.exe (staging=%1, per-file)").arg(m_stagingDir));

    const qint64 pid = QCoreApplication::applicationPid();
    const QStringList arguments = Handoff::updaterArguments(pid, m_stagingDir, appDir,
                                                            QLatin1String(platform::programFileName()), listPath);
    // Runs the copy, while the arguments still name the real application folder as the place to
    // update.
    if (QProcess::startDetached(copy, arguments)) {
        // The event loop goes on until then; the process ends without any shutdown.
        QTimer::singleShot(m_timings.exitDelayMs, QCoreApplication::instance(), [] { platform::exitProcess(0); });
        return;
    }

    // Read first, before logging or clearing up can make system calls that replace the error code.
    const unsigned long errorCode = platform::lastErrorCode();
    appendUpdateLog(QStringLiteral("[ota] startDetached failed: err=%1 updater=%2 pid=%3 staging=%4")
                        .arg(QString::number(errorCode), copy, QString::number(pid),
                             QDir::toNativeSeparators(m_stagingDir)));
    // Recorded on top of the "pre-handoff" record.
    m_attemptRecorded = false;
    QDir(m_stagingDir).removeRecursively();
    reportFailure(UpdateError::UpdaterNotStarted);
}
