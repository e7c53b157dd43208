#include "update/IncrementalDelivery.h"

#include "update/CappedDownload.h"
#include "update/DeltaPlan.h"
#include "update/FileSha256.h"
#include "update/ScanStageWorker.h"
#include "update/UpdateJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QTimer>

IncrementalDelivery::IncrementalDelivery(QNetworkAccessManager *network, const ManifestContent &manifest,
                                         const Settings &settings, QObject *parent)
    : UpdateJob(parent)
    , m_network(network)
    , m_manifest(manifest)
    , m_settings(settings)
{
}

IncrementalDelivery::~IncrementalDelivery()
{
    for (QNetworkReply *reply : m_inFlight.keys()) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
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
    auto *worker = new ScanStageWorker(nullptr, m_settings.appDir, m_manifest.files);
    connect(worker, &ScanStageWorker::done, this,
            [this](bool ok, const QList<DeltaEntry> &needed, const QString &error) { onScanDone(ok, needed, error); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void IncrementalDelivery::doKill()
{
    // Each abort is handled at once like any failed transfer; see onFileReply.
    for (QNetworkReply *reply : m_inFlight.keys())
        reply->abort();
}

void IncrementalDelivery::onScanDone(bool ok, const QList<DeltaEntry> &needed, const QString &error)
{
    // The attempt may have ended (silent time-out) while the scan was running.
    if (isFinished())
        return;
    if (!ok) {
        fail(QStringLiteral("准备更新失败：%1").arg(error));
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
    if (DeltaPlan::isTooLarge(m_deltaBytes, fullSize)) {
        appendUpdateLog(QStringLiteral("[ota] delta too large (%1/%2 B), fallback full")
                            .arg(QString::number(m_deltaBytes), QString::number(fullSize)));
        m_outcome = Outcome::TooLarge;
        finish();
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] delta: %1 files, %2 MB")
                        .arg(QString::number(m_delta.size()), QString::number(m_deltaBytes / 1048576)));
    // A failure here shows as the write failure of the first file.
    QDir().mkpath(m_settings.stagingDir);
    m_outcome = Outcome::Staged;
    m_retries = QList<int>(m_delta.size(), 0);
    Q_EMIT stageEntered(UpdateStage::Download);
    startMore();
}

void IncrementalDelivery::startMore()
{
    while (m_inFlight.size() + m_waiting < kParallelFiles && m_next < m_delta.size())
        fetch(m_next++);
}

void IncrementalDelivery::fetch(int index)
{
    const DeltaEntry &entry = m_delta.at(index);
    CappedDownload::Options options;
    options.transferTimeoutMs = m_settings.transferTimeoutMs;
    // The body is held in memory whole; one that outgrows its manifest size can only be wrong.
    options.sizeCap = entry.size;
    QNetworkReply *reply = CappedDownload::get(*m_network, DeltaPlan::fileUrl(m_manifest.otaBase, entry.path), options);
    m_inFlight.insert(reply, index);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFileReply(reply); });
}

void IncrementalDelivery::onFileReply(QNetworkReply *reply)
{
    const int index = m_inFlight.take(reply);
    const QString errorText = reply->errorString();
    const bool transferred = reply->error() == QNetworkReply::NoError;
    const QByteArray body = transferred ? reply->readAll() : QByteArray();
    reply->deleteLater();
    if (isFinished())
        return;

    const DeltaEntry entry = m_delta.at(index);
    int &retries = m_retries[index];
    if (transferred && body.size() == entry.size && !isKilling()) {
        if (sha256Hex(body).compare(entry.sha256, Qt::CaseInsensitive) != 0) {
            if (retries >= kFileRetries) {
                fail(QStringLiteral("文件校验失败: %1").arg(entry.path));
                return;
            }
            ++retries;
            appendUpdateLog(QStringLiteral("[ota] hash mismatch, retry %1: %2").arg(QString::number(retries), entry.path));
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
        return;
    }

    // A transfer error, a body of another length, or the abort of a job being ended:
    // the abort is journalled like any failed transfer, but nothing follows it.
    if (retries >= kFileRetries) {
        if (!isKilling())
            fail(QStringLiteral("下载失败（%1）: %2").arg(errorText, entry.path));
        return;
    }
    ++retries;
    appendUpdateLog(QStringLiteral("[ota] retry %1 (%2) : %3").arg(QString::number(retries), errorText, entry.path));
    if (!isKilling())
        retryLater(index);
}

bool IncrementalDelivery::store(int index, const QByteArray &body)
{
    const DeltaEntry &entry = m_delta.at(index);
    const QString destination = m_settings.stagingDir + QLatin1Char('/') + entry.path;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) && !QFile::remove(destination)) {
        fail(QStringLiteral("无法写入文件: %1").arg(entry.path));
        return false;
    }
    QFile file(destination);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        fail(QStringLiteral("写入失败: %1").arg(entry.path));
        return false;
    }
    m_retries[index] = 0;
    m_bytesDone += body.size();
    return true;
}

void IncrementalDelivery::retryLater(int index)
{
    // The file keeps its place among the parallel ones while it waits.
    ++m_waiting;
    QTimer::singleShot(m_settings.retryPauseMs, this, [this, index] {
        --m_waiting;
        // A retry can still come due after the attempt has ended.
        if (!isFinished())
            fetch(index);
    });
}

void IncrementalDelivery::fail(const QString &reason)
{
    // The other files are not failures of their own: they stop without a word.
    for (QNetworkReply *reply : m_inFlight.keys()) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_inFlight.clear();
    finish(reason);
}
