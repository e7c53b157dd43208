#pragma once

#include "update/DeltaEntry.h"
#include "update/FilePatch.h"
#include "update/ManifestContent.h"
#include "update/OtaTimings.h"
#include "update/UpdateJob.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QUrl>

class PatchApply;
class QNetworkAccessManager;
class QNetworkReply;

// The incremental mode: compares the installed files with the manifest (on the scan
// worker's thread), then fetches the files that differ into the staging folder. As
// many requests are in flight as the connection carries well: over HTTP/2 up to
// kHttp2Streams streams on the one connection; over HTTP/1.1 one per connection, up to
// kHttp1ConnectionLimit connections (curl's parallel fetch opens as many), or fewer when
// the manifest says so. Qt opens at most kHttp1Connections connections to a host per
// manager: managers are added as the queue needs them, each opening its connections as
// its requests need them. Until the first connection tells which it is, one request
// goes alone. Each file is checked
// against its manifest size and digest and has Settings::retry's tries, shared by
// transfer and digest failures. The first file that cannot be had ends the
// job with its reason; the other transfers are then stopped without a word. Journal
// lines of different files follow the order in which they complete.
//
// HTTP/2 faults (a GOAWAY, a reset stream, a protocol error) are the connection's, not
// the file's: the files they hit are requested again at once on a fresh connection,
// without drawing on their budget. After a second such fault the rest of the attempt
// goes over HTTP/1.1.
//
// A file the manifest offers a patch for, from the installed copy's digest, is fetched as
// that patch and applied into the staging folder. Whatever goes wrong with the patch (its
// transfer, its size or digest, the installed file, the result, memory or disk), that one
// file is fetched whole instead, once, without drawing on its budget.
class IncrementalDelivery : public UpdateJob
{
    Q_OBJECT

public:
    enum class Outcome {
        Staged,      // every file of the delta is in the staging folder
        NothingToDo, // the installation matches the manifest
        TooLarge,    // the delta exceeds half of the whole: use the full package
    };

    // nginx's default SETTINGS_MAX_CONCURRENT_STREAMS; Qt holds back what a server
    // allows fewer of until streams end.
    static constexpr int kHttp2Streams = 128;
    // Qt opens this many connections to a host per manager.
    static constexpr int kHttp1Connections = 6;
    // The most HTTP/1.1 connections one delivery opens to the store.
    static constexpr int kHttp1ConnectionLimit = 64;

    struct Settings
    {
        QString appDir;
        QString stagingDir;
        int transferTimeoutMs = OtaTimings().fileTransferTimeoutMs;
        OtaTimings::Retry retry = OtaTimings().fileRetry;
    };

    IncrementalDelivery(QNetworkAccessManager *network, const ManifestContent &manifest, const Settings &settings,
                        QObject *parent = nullptr);
    ~IncrementalDelivery() override;

    Outcome outcome() const { return m_outcome; }
    // Staged: the relative paths in delta order, for the list file.
    QStringList stagedPaths() const;
    // Bytes of the delta that have arrived: the files stored and what the transfers in
    // flight hold so far, so that one large file shows its progress too (a file tried
    // again may count twice; the figure is for the user's eye).
    qint64 bytesArrived() const;
    // Bytes of the whole delta (0 before the scan).
    qint64 deltaBytes() const { return m_deltaBytes; }
    // TooLarge: where the full package lies.
    QUrl fallbackPackageUrl() const;

protected:
    void doStart() override;
    void doKill() override;

private:
    enum class Protocol { Unknown, Http2, Http1 };

    struct Transfer
    {
        int index = 0;      // into m_delta
        int generation = 0; // of the connections it was sent on
        int manager = 0;    // into m_managers
        bool http2Allowed = false;
        bool answered = false; // the response has begun
        bool patch = false;    // the file's patch is fetched, not the file
    };

    void onScanDone(bool ok, const QList<DeltaEntry> &needed, const QString &error);
    int window() const;
    void startMore();
    void fetch(int index);
    void learnProtocol(Protocol protocol);
    // The HTTP/1.1 connections this delivery may open: the ceiling, or the manifest's lower number.
    int http1ConnectionLimit() const;
    // The manager for the next request: the least loaded of those with a connection to
    // spare, a new one when all are full and the limit allows.
    int managerForNextRequest();
    void onFileReply(QNetworkReply *reply);
    // A body of the manifest's length: checked, then stored or tried again.
    void onFileArrived(int index, const QByteArray &body);
    bool isHttp2Fault(const QNetworkReply *reply, const Transfer &transfer) const;
    void onHttp2Fault(const Transfer &transfer, const QString &errorText);
    // A new set of managers, so that nothing goes over the connections used so far.
    // Requests still waiting there for an answer are sent again on the new ones.
    void newGeneration();
    // False when the attempt has ended (the reason given).
    bool store(int index, const QByteArray &body);
    void retryLater(int index);
    // A patch transfer has ended: an empty errorText means the body arrived whole.
    void onPatchReply(int index, const QByteArray &body, const QString &errorText);
    void onPatchApplied(PatchApply *apply, int index);
    void wholeFileInstead(int index, const QString &reason);
    void stopPatches();
    void abortAll();
    void fail(UpdateError code, const QString &detail, const std::optional<ServiceBusy> &busy = std::nullopt);

    QNetworkAccessManager *m_network;
    ManifestContent m_manifest;
    Settings m_settings;
    Outcome m_outcome = Outcome::NothingToDo;
    QList<DeltaEntry> m_delta;
    QList<int> m_failedTries; // per file of the delta, since it was last stored
    QHash<QNetworkReply *, Transfer> m_inFlight;
    QList<int> m_requeued; // files to request again before any new one
    int m_waiting = 0;     // files waiting for their retry pause
    int m_next = 0;        // the first file not yet requested
    int m_stored = 0;
    qint64 m_deltaBytes = 0;
    qint64 m_bytesDone = 0;
    // By index into m_delta: the files fetched as a patch, until their patch fails.
    QHash<int, FilePatch> m_patchFor;
    QSet<PatchApply *> m_applying;
    QList<PatchApply *> m_applyQueue; // the first is being applied, the others wait

    Protocol m_protocol = Protocol::Unknown;
    bool m_http2Seen = false;  // the store's connections have been HTTP/2
    bool m_http1Only = false;  // after the second HTTP/2 fault
    int m_http2Faults = 0;
    int m_generation = 0;
    // The first manager fetched the manifest from the store's origin and keeps that connection.
    bool m_firstManagerHoldsManifestConnection = false;
    // The current generation's managers: the attempt's own first, then ours.
    QList<QNetworkAccessManager *> m_managers;
    QList<int> m_managerLoad; // requests in flight per manager of the generation
};
