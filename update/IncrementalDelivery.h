#pragma once

#include "update/DeltaEntry.h"
#include "update/ManifestContent.h"
#include "update/UpdateJob.h"

#include <QHash>
#include <QList>
#include <QStringList>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The incremental mode: compares the installed files with the manifest (on the scan
// worker's thread), then fetches the files that differ into the staging folder, up to
// kParallelFiles at once over the attempt's kept-alive connections. Each file is
// checked against its manifest size and digest and has a budget of kFileRetries
// retries, shared by transfer and digest failures. The first file that cannot be
// had ends the job with its reason; the other transfers are then stopped without a
// word. Journal lines of different files follow the order in which they complete.
class IncrementalDelivery : public UpdateJob
{
    Q_OBJECT

public:
    enum class Outcome {
        Staged,      // every file of the delta is in the staging folder
        NothingToDo, // the installation matches the manifest
        TooLarge,    // the delta exceeds half of the whole: use the full package
    };

    static constexpr int kParallelFiles = 4;
    static constexpr int kFileRetries = 3;

    struct Settings
    {
        QString appDir;
        QString stagingDir;
        int transferTimeoutMs = 30000;
        int retryPauseMs = 1500;
    };

    IncrementalDelivery(QNetworkAccessManager *network, const ManifestContent &manifest, const Settings &settings,
                        QObject *parent = nullptr);
    ~IncrementalDelivery() override;

    Outcome outcome() const { return m_outcome; }
    // Staged: the relative paths in delta order, for the list file.
    QStringList stagedPaths() const;
    // TooLarge: where the full package lies.
    QUrl fallbackPackageUrl() const;

protected:
    void doStart() override;
    void doKill() override;

private:
    void onScanDone(bool ok, const QList<DeltaEntry> &needed, const QString &error);
    void startMore();
    void fetch(int index);
    void onFileReply(QNetworkReply *reply);
    // False when the attempt has ended (the reason given).
    bool store(int index, const QByteArray &body);
    void retryLater(int index);
    void fail(const QString &reason);

    QNetworkAccessManager *m_network;
    ManifestContent m_manifest;
    Settings m_settings;
    Outcome m_outcome = Outcome::NothingToDo;
    QList<DeltaEntry> m_delta;
    QList<int> m_retries; // per file of the delta
    QHash<QNetworkReply *, int> m_inFlight; // reply → index into m_delta
    int m_waiting = 0; // files waiting for their retry pause
    int m_next = 0;    // the first file not yet requested
    int m_stored = 0;
    qint64 m_deltaBytes = 0;
    qint64 m_bytesDone = 0;
};
