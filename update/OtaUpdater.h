#pragma once

#include "DeltaEntry.h"
#include "ManifestFile.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class ScanStageWorker;

// The self-update controller. At start-up it fetches the signed manifest, decides
// whether an update is due and starts it in the incremental or the full mode; the
// attempt ends in the handoff to the external updater (which ends the process) or
// in reportFailure. Updates are silent and must reach the handoff within the
// silent time-out. One object per process, never reused for a second check.
class OtaUpdater : public QObject
{
    Q_OBJECT

public:
    explicit OtaUpdater(QObject *parent = nullptr);
    ~OtaUpdater() override;

    // Sends the manifest request and returns; the outcome arrives as
    // startupCheckDone (or as the end of the process).
    void startupCheck();
    // An update is under way: the start-up wait must not give up on it.
    bool isBusy() const;

    // Writes the state file for the current attempt, at most once per attempt.
    void recordFailure(const QString &reason);
    // Ends the current attempt as failed: journals it, records it (which blocks the
    // version for later runs), removes what the attempt left on disk and lets
    // start-up go on.
    void reportFailure(const QString &reason);

    // Test seams; the product never calls them and keeps its own time constants.
    void setManifestTransferTimeoutForTest(int milliseconds);
    void setSilentTimeoutForTest(int milliseconds);
    // Called at the mode choice instead of starting the mode: mode is "incremental"
    // or "full", and for "full" the other arguments are those the full download
    // would get. The attempt stays under way (busy) until it is failed.
    using ModeStandIn = std::function<void(const QString &mode, const QString &version, const QUrl &packageUrl,
                                           const QString &expectedSha256, int attempt)>;
    void setModeStandInForTest(ModeStandIn standIn);
    // Pauses before a file is fetched again and before the next package attempt.
    void setRetryPausesForTest(int fileMilliseconds, int packageMilliseconds);
    // How long a file or the package transfer may go without any data moving.
    void setTransferTimeoutsForTest(int fileMilliseconds, int packageMilliseconds);
    // From the updater's start to the end of the process.
    void setExitDelayForTest(int milliseconds);

Q_SIGNALS:
    // The check, or the update it started, has ended without a handoff. Can come
    // from within startupCheck, later, and more than once.
    void startupCheckDone();

private:
    void onManifestReply(QNetworkReply *reply, QNetworkAccessManager *manager);
    void onSilentTimeout();

    // Delivery: scan and delta, the per-file download, the full package, the handoff.
    void startIncremental();
    void onScanDone(bool ok, const QStringList &needed, const QString &error);
    void downloadNextFile();
    void onFileReply(QNetworkReply *reply, QNetworkAccessManager *manager);
    void startFullDownload(const QString &version, const QUrl &url, const QString &expectedSha256, int attempt);
    void onPackageReply(QNetworkReply *reply, QNetworkAccessManager *manager, QFile *file, const QString &version,
                        const QUrl &url, const QString &expectedSha256, int attempt);
    void handoff(const QString &listPath);

    QString manifestUrl;
    QString packageFile;
    QString stagingDir;
    QString targetVersion;
    QString packageSha256;
    QString otaBase;
    ManifestFiles manifestFiles;
    QList<DeltaEntry> deltaFiles;
    int fileIndex = 0;
    int retryCount = 0;
    qint64 deltaBytes = 0;
    qint64 bytesDone = 0;
    QPointer<QNetworkReply> currentReply;
    ScanStageWorker *scanWorker = nullptr;
    bool busy = false;
    bool failed = false;
    bool failureRecorded = false;
    QString stage;

    // Time constants; only tests shorten them.
    int manifestTransferTimeoutMs = 10000;
    int silentTimeoutMs = 25000;
    ModeStandIn modeStandIn;

    // Delivery: the signed package size (the package download stops past it), and
    // time constants that only tests shorten.
    qint64 packageSize = 0;
    int fileRetryPauseMs = 1500;
    int packageRetryPauseMs = 2000;
    int fileTransferTimeoutMs = 30000;
    int packageTransferTimeoutMs = 60000;
    int exitDelayMs = 600;
};
