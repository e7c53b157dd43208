#include "update/IncrementalDelivery.h"

#include "core/ProxyCredentials.h"
#include "update/CappedDownload.h"
#include "update/DeltaPlan.h"
#include "update/FileSha256.h"
#include "update/ManifestPatches.h"
#include "update/PatchApply.h"
#include "update/PatchChoice.h"
#include "update/ScanStageWorker.h"
#include "update/UpdateJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

IncrementalDelivery::IncrementalDelivery(QNetworkAccessManager *network, const ManifestContent &manifest,
                                         const Settings &settings, QObject *parent)
    : UpdateJob(parent)
    , m_network(network)
    , m_manifest(manifest)
    , m_settings(settings)
{
    m_managers.append(m_network);
    m_managerLoad.append(0);
}

IncrementalDelivery::~IncrementalDelivery()
{
    abortAll();
}

QStringList IncrementalDelivery::stagedPaths() const
{
    QStringList paths;
    for (const DeltaEntry &entry : m_delta)
        paths.append(entry.path);
    return paths;
}

QUrl IncrementalDelivery::fallbackPackageUrl() const
{
    return DeltaPlan::fallbackPackageUrl(m_manifest.otaBase, m_manifest.version);
}

void IncrementalDelivery::doStart()
{
    appendUpdateLog(QStringLiteral("[ota] incremental mode"));
    // Not a child of the job: the scan cannot be interrupted, and a job that ends
    // meanwhile must not wait for it. It deletes itself when its thread has ended.
    auto *worker = new ScanStageWorker(nullptr, m_settings.appDir, m_manifest.files,
                                       PatchChoice::patchedPaths(m_manifest.patches));
    connect(worker, &ScanStageWorker::done, this,
            [this](bool ok, const QList<DeltaEntry> &needed, const QString &error) { onScanDone(ok, needed, error); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void IncrementalDelivery::doKill()
{
    // Each abort is handled at once like any failed transfer; see onFileReply.
    const QList<QNetworkReply *> replies = m_inFlight.keys();
    for (QNetworkReply *reply : replies)
        reply->abort();
    stopPatches();
}

void IncrementalDelivery::onScanDone(bool ok, const QList<DeltaEntry> &needed, const QString &error)
{
    // The attempt may have ended (silent time-out) while the scan was running.
    if (isFinished())
        return;
    if (!ok) {
        fail(UpdateError::ScanFailed, error);
        return;
    }
    m_delta = needed;
    m_deltaBytes = DeltaPlan::totalSize(m_delta);
    if (m_delta.isEmpty()) {
        appendUpdateLog(QStringLiteral("[ota] all files match manifest, nothing to do"));
        m_outcome = Outcome::NothingToDo;
        finish();
        return;
    }
    const qint64 fullSize = DeltaPlan::fullSize(m_manifest.files);
    m_delta = PatchChoice::patchedFirst(m_delta, m_manifest.patches);
    m_patchFor = PatchChoice::choose(m_delta, m_manifest.patches);
    // What decides is what would be fetched: patches count with their own size.
    if (DeltaPlan::isTooLarge(PatchChoice::fetchBytes(m_delta, m_patchFor), fullSize)) {
        appendUpdateLog(QStringLiteral("[ota] delta too large (%1/%2 B), fallback full")
                            .arg(QString::number(m_deltaBytes), QString::number(fullSize)));
        m_outcome = Outcome::TooLarge;
        finish();
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] delta: %1 files, %2 MB")
                        .arg(QString::number(m_delta.size()), QString::number(m_deltaBytes / 1048576)));
    if (!m_patchFor.isEmpty())
        appendUpdateLog(QStringLiteral("[ota] patches for %1 files: %2 B to fetch instead of %3 B")
                            .arg(QString::number(m_patchFor.size()),
                                 QString::number(PatchChoice::fetchBytes(m_delta, m_patchFor)),
                                 QString::number(m_deltaBytes)));
    // A failure here shows as the write failure of the first file.
    QDir().mkpath(m_settings.stagingDir);
    m_outcome = Outcome::Staged;
    m_failedTries = QList<int>(m_delta.size(), 0);
    // Qt speaks HTTP/2 only over TLS; a plain address is HTTP/1.1 from the start. A
    // store on the manifest's origin is reached over the connection the manifest came
    // on, which has told already.
    const QUrl store(m_manifest.otaBase);
    const QUrl manifest = m_manifest.fetchedFrom;
    if (store.scheme() != QLatin1String("https"))
        learnProtocol(Protocol::Http1);
    else if (manifest.scheme() == store.scheme() && manifest.host() == store.host()
             && manifest.port(443) == store.port(443)) {
        learnProtocol(m_manifest.fetchedOverHttp2 ? Protocol::Http2 : Protocol::Http1);
        m_firstManagerHoldsManifestConnection = true;
    }
    Q_EMIT stageEntered(UpdateStage::Download);
    startMore();
}

int IncrementalDelivery::window() const
{
    switch (m_protocol) {
    case Protocol::Http2:
        return kHttp2Streams;
    case Protocol::Http1:
        return http1ConnectionLimit();
    case Protocol::Unknown:
        break;
    }
    // Over HTTP/1.1 a request queued behind others moves no data, and a large file
    // ahead of it could run its transfer time-out down: nothing queues until the
    // connection tells what it is.
    return 1;
}

void IncrementalDelivery::startMore()
{
    while (m_inFlight.size() + m_waiting < window() && (!m_requeued.isEmpty() || m_next < m_delta.size()))
        fetch(m_requeued.isEmpty() ? m_next++ : m_requeued.takeFirst());
}

void IncrementalDelivery::fetch(int index)
{
    const DeltaEntry &entry = m_delta.at(index);
    Transfer transfer;
    transfer.index = index;
    transfer.generation = m_generation;
    transfer.manager = managerForNextRequest();
    // Once the store is known to speak HTTP/1.1, requests no longer offer HTTP/2: Qt opens
    // a connection that may turn out HTTP/2 one at a time until the first has told, which
    // cost each added manager a second round of handshakes. The manifest's connection has
    // told already; Qt keeps it only for requests that offer what its own request did.
    const bool manifestConnection = transfer.manager == 0 && m_firstManagerHoldsManifestConnection;
    transfer.http2Allowed = !m_http1Only && (m_protocol != Protocol::Http1 || manifestConnection);
    const auto patch = m_patchFor.constFind(index);
    transfer.patch = patch != m_patchFor.cend();
    CappedDownload::Options options;
    options.transferTimeoutMs = m_settings.transferTimeoutMs;
    // The body is held in memory whole; one that outgrows its manifest size can only be wrong.
    options.sizeCap = transfer.patch ? patch->size : entry.size;
    options.http2Allowed = transfer.http2Allowed;
    const QUrl url = transfer.patch ? ManifestPatches::patchUrl(m_manifest.patchBase, patch->from, entry.sha256)
                                    : DeltaPlan::fileUrl(m_manifest.otaBase, entry.path);
    QNetworkReply *reply = CappedDownload::get(*m_managers.at(transfer.manager), url, options);
    ++m_managerLoad[transfer.manager];
    m_inFlight.insert(reply, transfer);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFileReply(reply); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const auto it = m_inFlight.find(reply);
        if (it != m_inFlight.end())
            it->answered = true;
    });
    if (m_protocol != Protocol::Unknown)
        return;
    // A new connection tells at its TLS handshake, before the request goes out; one
    // kept from the manifest's fetch tells with the first answer.
    connect(reply, &QNetworkReply::encrypted, this, [this, reply] {
        const bool http2 = reply->sslConfiguration().nextNegotiatedProtocol() == QSslConfiguration::ALPNProtocolHTTP2;
        learnProtocol(http2 ? Protocol::Http2 : Protocol::Http1);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        const bool http2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
        learnProtocol(http2 ? Protocol::Http2 : Protocol::Http1);
    });
}

int IncrementalDelivery::http1ConnectionLimit() const
{
    const int wanted = m_manifest.http1Connections > 0 ? m_manifest.http1Connections : kHttp1ConnectionLimit;
    return qBound(1, wanted, kHttp1ConnectionLimit);
}

int IncrementalDelivery::managerForNextRequest()
{
    // One request per connection over HTTP/1.1. Over HTTP/2 (and before the protocol is
    // known) the first manager carries everything on its one connection.
    if (m_protocol != Protocol::Http1)
        return 0;
    const int limit = http1ConnectionLimit();
    // A manager's share of the limit: six connections, the last one what is left.
    const auto capacity = [limit](int manager) {
        return qBound(0, limit - manager * kHttp1Connections, kHttp1Connections);
    };
    int best = -1;
    for (int i = 0; i < m_managers.size(); ++i) {
        if (m_managerLoad.at(i) < capacity(i) && (best < 0 || m_managerLoad.at(i) < m_managerLoad.at(best)))
            best = i;
    }
    if (best >= 0)
        return best;
    // Every manager's connections are busy: another one, while the limit allows (the
    // window keeps the requests in flight within it).
    m_managers.append(new QNetworkAccessManager(this));
    ProxyCredentials::attach(m_managers.last());
    m_managerLoad.append(0);
    return int(m_managers.size()) - 1;
}

qint64 IncrementalDelivery::bytesArrived() const
{
    qint64 arrived = m_bytesDone;
    for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it)
        arrived += it.key()->bytesAvailable();
    return arrived;
}

void IncrementalDelivery::learnProtocol(Protocol protocol)
{
    if (m_protocol != Protocol::Unknown || isFinished())
        return;
    m_protocol = protocol;
    if (protocol == Protocol::Http2)
        m_http2Seen = true;
    // Called from a reply's signal: the requests it opens go out after it returns.
    QTimer::singleShot(0, this, [this] {
        if (!isFinished() && !isKilling())
            startMore();
    });
}

void IncrementalDelivery::onFileReply(QNetworkReply *reply)
{
    const Transfer transfer = m_inFlight.take(reply);
    if (transfer.generation == m_generation)
        --m_managerLoad[transfer.manager];
    const QString errorText = reply->errorString();
    const bool transferred = reply->error() == QNetworkReply::NoError;
    const QByteArray body = transferred ? reply->readAll() : QByteArray();
    // The first request can fail before any answer told the protocol; its TLS
    // session still does.
    if (!transferred && m_protocol == Protocol::Unknown
        && reply->sslConfiguration().nextNegotiatedProtocol() == QSslConfiguration::ALPNProtocolHTTP2) {
        m_protocol = Protocol::Http2;
        m_http2Seen = true;
    }
    const bool http2Fault = !transferred && isHttp2Fault(reply, transfer);
    reply->deleteLater();
    if (isFinished())
        return;

    const int index = transfer.index;
    const DeltaEntry entry = m_delta.at(index);
    int &failedTries = m_failedTries[index];
    if (http2Fault && !isKilling()) {
        onHttp2Fault(transfer, errorText);
        return;
    }
    if (transfer.patch && !isKilling()) {
        onPatchReply(index, body, transferred ? QString() : errorText);
        return;
    }
    if (transferred && body.size() == entry.size && !isKilling()) {
        onFileArrived(index, body);
        return;
    }

    // A service asking for time is not asked again within the attempt.
    if (const std::optional<ServiceBusy> busy = ServiceBusy::of(*reply); busy && !transferred && !isKilling()) {
        fail(UpdateError::FileDownloadFailed, updateTransferDetail(errorText, entry.path), busy);
        return;
    }
    // A transfer error, a body of another length, or the abort of a job being ended:
    // the abort is journalled like any failed transfer, but nothing follows it.
    if (!m_settings.retry.allowsAnother(++failedTries)) {
        if (!isKilling())
            fail(UpdateError::FileDownloadFailed, updateTransferDetail(errorText, entry.path));
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] retry %1 (%2) : %3").arg(QString::number(failedTries), errorText, entry.path));
    if (!isKilling())
        retryLater(index);
}

void IncrementalDelivery::onFileArrived(int index, const QByteArray &body)
{
    const DeltaEntry entry = m_delta.at(index);
    int &failedTries = m_failedTries[index];
    if (sha256Hex(body).compare(entry.sha256, Qt::CaseInsensitive) != 0) {
        if (!m_settings.retry.allowsAnother(++failedTries)) {
            fail(UpdateError::FileDigestMismatch, entry.path);
            return;
        }
        appendUpdateLog(
            QStringLiteral("[ota] hash mismatch, retry %1: %2").arg(QString::number(failedTries), entry.path));
        retryLater(index);
        return;
    }
    if (!store(index, body))
        return;
    if (++m_stored == m_delta.size()) {
        finish();
        return;
    }
    startMore();
}

bool IncrementalDelivery::isHttp2Fault(const QNetworkReply *reply, const Transfer &transfer) const
{
    if (!transfer.http2Allowed || !m_http2Seen)
        return false;
    // An error answer is the server's word about the file, not the connection's fault.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400)
        return false;
    switch (reply->error()) {
    case QNetworkReply::RemoteHostClosedError:    // the connection went down under its streams
    case QNetworkReply::ProtocolFailure:          // PROTOCOL_ERROR and its kin
    case QNetworkReply::ProtocolUnknownError:     // a request sent after a GOAWAY
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ContentReSendError:       // a stream refused, or past a GOAWAY
    case QNetworkReply::InternalServerError:      // a stream reset with INTERNAL_ERROR
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        // Time-outs, aborts, unreachable hosts and TLS failures are not the protocol's.
        return false;
    }
}

void IncrementalDelivery::onHttp2Fault(const Transfer &transfer, const QString &errorText)
{
    // The other streams a fault takes down with it belong to the same fault: only one
    // on the connections in use now counts.
    if (transfer.generation == m_generation) {
        if (++m_http2Faults >= 2) {
            m_http1Only = true;
            m_protocol = Protocol::Http1;
            appendUpdateLog(QStringLiteral("[ota] HTTP/2 fault again (%1), the rest over HTTP/1.1").arg(errorText));
        } else {
            appendUpdateLog(QStringLiteral("[ota] HTTP/2 fault (%1), files requested again on a new connection")
                                .arg(errorText));
        }
        newGeneration();
    }
    m_requeued.append(transfer.index);
    startMore();
}

void IncrementalDelivery::newGeneration()
{
    ++m_generation;
    m_firstManagerHoldsManifestConnection = false;
    m_managers.clear();
    m_managerLoad.clear();
    // The managers used so far go with the job: their streams still in flight end first.
    // Over HTTP/1.1 more are added as the queue needs them.
    m_managers.append(new QNetworkAccessManager(this));
    ProxyCredentials::attach(m_managers.last());
    m_managerLoad.append(0);
    // After a GOAWAY Qt may keep requests it will never send: what has no answer yet
    // is taken back and requested again, without drawing on the file's budget.
    for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
        if (it->answered) {
            ++it;
            continue;
        }
        QNetworkReply *reply = it.key();
        m_requeued.append(it->index);
        it = m_inFlight.erase(it);
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

bool IncrementalDelivery::store(int index, const QByteArray &body)
{
    const DeltaEntry &entry = m_delta.at(index);
    const QString destination = m_settings.stagingDir + QLatin1Char('/') + entry.path;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    QFile file(destination);
    if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) && !file.remove()) {
        // The system's reason goes to the journal: the failure text names only the file.
        appendUpdateLog(QStringLiteral("[ota] staged copy not removed (%1): %2").arg(file.errorString(), entry.path));
        fail(UpdateError::FileNotReplaced, entry.path);
        return false;
    }
    const bool written = file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.flush();
    const QString why = file.errorString();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        appendUpdateLog(QStringLiteral("[ota] staged file not written (%1): %2").arg(why, entry.path));
        fail(UpdateError::FileNotWritten, entry.path);
        return false;
    }
    m_failedTries[index] = 0;
    m_bytesDone += body.size();
    return true;
}

void IncrementalDelivery::retryLater(int index)
{
    // The file keeps its place among the parallel ones while it waits.
    ++m_waiting;
    QTimer::singleShot(m_settings.retry.pauseMs, this, [this, index] {
        --m_waiting;
        // A retry can still come due after the attempt has ended.
        if (!isFinished())
            fetch(index);
    });
}

void IncrementalDelivery::onPatchReply(int index, const QByteArray &body, const QString &errorText)
{
    const DeltaEntry &entry = m_delta.at(index);
    const FilePatch patch = m_patchFor.value(index);
    if (!errorText.isEmpty()) {
        wholeFileInstead(index, errorText);
        return;
    }
    if (body.size() != patch.size || sha256Hex(body).compare(patch.sha256, Qt::CaseInsensitive) != 0) {
        wholeFileInstead(index, QStringLiteral("patch damaged"));
        return;
    }
    PatchApply::Settings settings;
    settings.basePath = m_settings.appDir + QLatin1Char('/') + entry.path;
    settings.baseSha256 = patch.from;
    settings.patch = body;
    settings.destination = m_settings.stagingDir + QLatin1Char('/') + entry.path;
    settings.targetSize = entry.size;
    settings.targetSha256 = entry.sha256;
    auto *apply = new PatchApply(settings, this);
    m_applying.insert(apply);
    connect(apply, &Job::done, this, [this, apply, index] { onPatchApplied(apply, index); });
    // One at a time: each holds its installed file in memory. The transfers go on meanwhile.
    m_applyQueue.append(apply);
    if (m_applyQueue.size() == 1)
        apply->start();
}

void IncrementalDelivery::onPatchApplied(PatchApply *apply, int index)
{
    m_applying.remove(apply);
    apply->deleteLater();
    m_applyQueue.removeOne(apply);
    if (isFinished() || isKilling())
        return;
    if (!m_applyQueue.isEmpty()) {
        // Started after this one is accounted for: a next that ends at once comes back here.
        QTimer::singleShot(0, m_applyQueue.first(), [next = m_applyQueue.first()] {
            if (!next->isFinished())
                next->start();
        });
    }
    if (!apply->result().succeeded()) {
        wholeFileInstead(index, apply->failure());
        return;
    }
    const DeltaEntry &entry = m_delta.at(index);
    appendUpdateLog(QStringLiteral("[ota] patched: %1").arg(entry.path));
    m_failedTries[index] = 0;
    m_bytesDone += entry.size;
    if (++m_stored == m_delta.size()) {
        finish();
        return;
    }
    startMore();
}

void IncrementalDelivery::wholeFileInstead(int index, const QString &reason)
{
    // Once per file and attempt: the whole file cannot fail the same way.
    appendUpdateLog(QStringLiteral("[ota] patch not used (%1), whole file: %2").arg(reason, m_delta.at(index).path));
    m_patchFor.remove(index);
    m_requeued.append(index);
    startMore();
}

void IncrementalDelivery::stopPatches()
{
    // A patch being applied stops and takes its part of a staged file with it.
    const QSet<PatchApply *> applying = m_applying;
    m_applying.clear();
    m_applyQueue.clear();
    for (PatchApply *apply : applying) {
        apply->disconnect(this);
        apply->kill();
        apply->deleteLater();
    }
}

void IncrementalDelivery::abortAll()
{
    stopPatches();
    const QList<QNetworkReply *> replies = m_inFlight.keys();
    m_inFlight.clear();
    for (QNetworkReply *reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void IncrementalDelivery::fail(UpdateError code, const QString &detail, const std::optional<ServiceBusy> &busy)
{
    // The other files are not failures of their own: they stop without a word.
    abortAll();
    if (busy)
        finishServiceBusy(code, detail, *busy);
    else
        finish(code, detail);
}
