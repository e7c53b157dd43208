#include "update/UpdateCheck.h"

#include "core/ClientVersion.h"
#include "update/CappedDownload.h"
#include "update/UpdateJournal.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace {

// Far above any real manifest (about 150 bytes per file). The body is read whole
// before its signature can be checked, so an endless answer must not fill memory.
constexpr qint64 kManifestSizeLimit = 16 * 1024 * 1024;

} // namespace

UpdateCheck::UpdateCheck(QNetworkAccessManager *network, const QString &manifestUrl, int transferTimeoutMs,
                         QObject *parent)
    : UpdateJob(parent)
    , m_network(network)
    , m_manifestUrl(manifestUrl)
    , m_transferTimeoutMs(transferTimeoutMs)
{
}

UpdateCheck::~UpdateCheck()
{
    if (m_reply)
        m_reply->deleteLater();
}

void UpdateCheck::doStart()
{
    QUrl url(m_manifestUrl, QUrl::TolerantMode);
    QUrlQuery query(url);
    // Defeats caches between here and the vendor service.
    query.addQueryItem(QStringLiteral("t"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    url.setQuery(query);

    CappedDownload::Options options;
    options.transferTimeoutMs = m_transferTimeoutMs;
    options.sizeCap = kManifestSizeLimit;
    m_reply = CappedDownload::get(*m_network, url, options);
    connect(m_reply, &QNetworkReply::finished, this, [this] { onReply(); });
}

void UpdateCheck::doKill()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void UpdateCheck::onReply()
{
    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        appendUpdateLog(QStringLiteral("[ota] manifest fetch failed: %1").arg(reply->errorString()));
        finish();
        return;
    }

    const QJsonObject document = parseManifest(reply->readAll());
    if (!verifyManifest(document)) {
        appendUpdateLog(QStringLiteral("[ota] manifest signature INVALID/missing — ignored"));
        finish();
        return;
    }
    const ManifestContent manifest = readManifestContent(document);
    appendUpdateLog(QStringLiteral("[ota] manifest: version=%1 local=%2 files=%3")
                        .arg(manifest.version, QLatin1String(kClientVersion))
                        .arg(manifest.files.size()));

    if (manifest.packageUrl.isEmpty() || manifest.packageSha256.isEmpty() || !isNewerVersion(manifest.version)) {
        finish();
        return;
    }
    if (isBlocked(manifest.version)) {
        appendUpdateLog(
            QStringLiteral("[ota] auto update blocked for %1 (previous failure), skip").arg(manifest.version));
        finish();
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] auto update to %1 (no prompt)").arg(manifest.version));
    m_manifest = manifest;
    m_updateDue = true;
    finish();
}
