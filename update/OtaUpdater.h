#pragma once

#include "update/ManifestContent.h"
#include "update/OtaTimings.h"
#include "update/ServiceBusy.h"
#include "update/UpdateError.h"
#include "update/UpdateFailureKind.h"
#include "update/UpdateStage.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class UpdateJob;

// The self-update controller. At start-up it runs the check (manifest and decision);
// when an update is due it runs one delivery, incremental or full, and hands the
// staged files to the external updater (which ends the process). Each of these is a
// job of its own; the controller only sequences them and owns the failure report.
// Updates are silent and must reach the handoff within the silent time-out. One
// object per process, never reused for a second check.
class OtaUpdater : public QObject
{
    Q_OBJECT

public:
    // Tests only: called at the mode choice instead of starting the mode: mode is
    // "incremental" or "full", and for "full" the other arguments are those the full
    // download would get. The attempt stays under way (busy) until it is failed.
    using ModeStandIn = std::function<void(OtaUpdater &updater, const QString &mode, const QString &version,
                                           const QUrl &packageUrl, const QString &expectedSha256, int attempt)>;

    explicit OtaUpdater(const OtaTimings &timings = OtaTimings(), ModeStandIn modeStandIn = {},
                        QObject *parent = nullptr);
    ~OtaUpdater() override;

    // Sends the manifest request and returns; the outcome arrives as
    // startupCheckDone (or as the end of the process).
    void startupCheck();
    // An update is under way: the start-up wait must not give up on it.
    bool isBusy() const;
    // The updater has been started and the process is about to end: nothing more is
    // to be built for this start.
    bool isHandingOff() const;

    // From now on the window is in use (or about to be): an attempt under way or still
    // to come goes on as far as staging, never to the handoff; what it stages is
    // installed at the next start, before the window.
    void continueInBackground();
    bool inBackground() const { return m_background; }
    // The last start's check was slow or timed out: this start should not wait for its own.
    bool lastCheckWasSlow() const;

    // How far the delivery under way has come, in bytes: what has arrived and what is
    // due (0 while no delivery runs or its size is not known yet). For a display only.
    qint64 bytesArrived() const;
    qint64 bytesDue() const;

    // Records the current attempt in the state file, at most once per attempt: a failure
    // of `kind`, or (no kind) the handoff about to start the updater, which leaves the
    // install pending until a later start sees whether it took. A failure that does not
    // count against the version makes the next starts back off.
    void recordAttempt(const QString &reason, std::optional<UpdateFailureKind> kind = std::nullopt);
    // Ends the current attempt as failed: journals it with its kind, records it, ends
    // the delivery under way with everything it has in flight, removes what the attempt
    // left on disk and lets start-up go on. `reason` is the failure's text (see
    // updateFailureText). No failure here blocks the version: only failed installs count.
    void reportFailure(const QString &reason, UpdateFailureKind kind);
    void reportFailure(UpdateError code, const QString &detail = QString());
    // Ends the current attempt because the service asked for time (503/429 with
    // Retry-After): journalled like a failure, but the version is not blocked; the
    // next starts make no request before the time the service named.
    void reportServiceBusy(const QString &reason, const ServiceBusy &busy);

Q_SIGNALS:
    // The check, or the update it started, has ended without a handoff. Can come
    // from within startupCheck, later, and more than once.
    void startupCheckDone();

private:
    void onCheckDone(UpdateJob *job);
    void onSilentTimeout();
    // What every failed attempt ends with, after its record.
    void endAttempt();
    void startIncremental();
    void onIncrementalDone(UpdateJob *job);
    void startFullDownload(const QUrl &url);
    void onPackageDone(UpdateJob *job);
    // Ends a delivery that staged `paths`: writes the list file and hands off.
    void finishDelivery(const QStringList &paths, bool removeStagingOnListFailure);
    void handoff(const QString &listPath);
    // Keeps what a background attempt staged for the next start and ends the attempt.
    void keepStaged(const QStringList &paths);
    // Hands over a release an earlier start staged, when it is still sound; true when
    // the handoff has begun or failed (the attempt then has ended).
    bool installStaged();
    void noteCheckTime(const QString &what);
    void adoptJob(UpdateJob *job);
    // Lets go of a job that has ended.
    void releaseJob(UpdateJob *job);
    // Lets go of an ended delivery; true when its result is to be acted on, false when
    // it was killed or failed (the failure is reported here).
    bool releaseDelivery(UpdateJob *job);

    OtaTimings m_timings;
    ModeStandIn m_modeStandIn;
    QString m_manifestUrl;
    QString m_packageFile;
    QString m_stagingDir;
    QString m_targetVersion;
    ManifestContent m_manifest;
    QJsonObject m_manifestDocument;
    // One manager for the whole attempt: connections are kept alive and reused.
    QPointer<QNetworkAccessManager> m_network;
    QPointer<UpdateJob> m_job; // the step under way
    bool m_busy = false;
    bool m_failed = false;
    bool m_attemptRecorded = false;
    bool m_background = false;
    qint64 m_checkStartedMs = -1;
    bool m_checkRunning = false;
    UpdateStage m_stage = UpdateStage::Check;
};
