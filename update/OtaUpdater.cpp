#include "OtaUpdater.h"

#include "AppPaths.h"
#include "ClientVersion.h"
#include "ServiceSettings.h"
#include "UpdateFileNames.h"
#include "UpdateJournal.h"
#include "UpdateManifest.h"
#include "UpdateState.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

OtaUpdater::OtaUpdater(QObject *parent)
    : QObject(parent)
    , manifestUrl(ServiceSettings::defaultManifestUrl())
{
    const QByteArray overrideUrl = qgetenv("VELMORA_OTA_URL");
    if (!overrideUrl.isEmpty())
        manifestUrl = QString::fromLocal8Bit(overrideUrl).trimmed();
}

OtaUpdater::~OtaUpdater() = default;

bool OtaUpdater::isBusy() const
{
    return busy;
}

void OtaUpdater::startupCheck()
{
    if (busy)
        return;
    if (failed) {
        emit startupCheckDone();
        return;
    }
    const QString appDir = AppPaths::appFolder();
    if (!QFile::exists(appDir + QLatin1Char('/') + QLatin1String(platform::updaterFileName()))) {
        appendUpdateLog(QStringLiteral("[ota] no update.exe beside app, skip (portable?)"));
        emit startupCheckDone();
        return;
    }

    // A sibling of the application folder, so the updater can replace that folder whole.
    stagingDir = QDir::cleanPath(appDir + QStringLiteral("/../.velmora_ota_staging"));
    if (QFileInfo::exists(stagingDir))
        QDir(stagingDir).removeRecursively();

    auto *manager = new QNetworkAccessManager(this);
    manager->setAutoDeleteReplies(true);

    QUrl url(manifestUrl, QUrl::TolerantMode);
    QUrlQuery query(url);
    // Defeats caches between here and the vendor service.
    query.addQueryItem(QStringLiteral("t"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setTransferTimeout(manifestTransferTimeoutMs);
    QNetworkReply *reply = manager->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply, manager] { onManifestReply(reply, manager); });
}

void OtaUpdater::onManifestReply(QNetworkReply *reply, QNetworkAccessManager *manager)
{
    manager->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        appendUpdateLog(QStringLiteral("[ota] manifest fetch failed: %1").arg(reply->errorString()));
        emit startupCheckDone();
        return;
    }

    const QJsonObject manifest = parseManifest(reply->readAll());
    if (!verifyManifest(manifest)) {
        appendUpdateLog(QStringLiteral("[ota] manifest signature INVALID/missing — ignored"));
        emit startupCheckDone();
        return;
    }

    const QString version = manifest.value(QLatin1String("version")).toString();
    const QString packageUrl = manifest.value(QLatin1String("url")).toString();
    packageSha256 = manifest.value(QLatin1String("sha256")).toString();
    otaBase = manifest.value(QLatin1String("otaBase")).toString();
    manifestFiles = readManifestFiles(manifest);
    appendUpdateLog(QStringLiteral("[ota] manifest: version=%1 local=%2 files=%3")
                        .arg(version, QLatin1String(kClientVersion))
                        .arg(manifestFiles.size()));

    if (packageUrl.isEmpty() || packageSha256.isEmpty()) {
        emit startupCheckDone();
        return;
    }
    if (!isNewerVersion(version)) {
        emit startupCheckDone();
        return;
    }
    if (isBlocked(version)) {
        appendUpdateLog(QStringLiteral("[ota] auto update blocked for %1 (previous failure), skip").arg(version));
        emit startupCheckDone();
        return;
    }

    appendUpdateLog(QStringLiteral("[ota] auto update to %1 (no prompt)").arg(version));
    targetVersion = version;
    failureRecorded = false;
    stage = QStringLiteral("check");

    // Never stopped: once the attempt has ended it fires into nothing.
    auto *silentTimer = new QTimer(this);
    silentTimer->setObjectName(QStringLiteral("otaSilentTimeout"));
    silentTimer->setSingleShot(true);
    connect(silentTimer, &QTimer::timeout, this, [this] { onSilentTimeout(); });
    silentTimer->start(silentTimeoutMs);

    const bool incremental = !manifestFiles.isEmpty() && !otaBase.isEmpty();
    const QUrl fullUrl(packageUrl, QUrl::TolerantMode);
    if (modeStandIn) {
        busy = true;
        if (incremental)
            modeStandIn(QStringLiteral("incremental"), targetVersion, QUrl(), QString(), 0);
        else
            modeStandIn(QStringLiteral("full"), version, fullUrl, packageSha256, 1);
        return;
    }
    if (incremental)
        startIncremental();
    else
        startFullDownload(version, fullUrl, packageSha256, 1);
}

void OtaUpdater::onSilentTimeout()
{
    if (!busy)
        return;
    // The external updater is being started; the handoff ends the process or reports itself.
    if (stage == QLatin1String("handoff"))
        return;
    reportFailure(QStringLiteral("静默更新超时"));
}

void OtaUpdater::recordFailure(const QString &reason)
{
    if (failureRecorded)
        return;
    failureRecorded = true;
    writeUpdateRecord(targetVersion, stage, reason);
}

void OtaUpdater::reportFailure(const QString &reason)
{
    appendUpdateLog(QStringLiteral("[ota] FAILED: stage=%1 local=%2 target=%3 reason=%4")
                        .arg(stage, QLatin1String(kClientVersion), targetVersion, reason));
    recordFailure(reason);

    // Aborting delivers the reply's finished at once; its handler may clear or delete it.
    if (QPointer<QNetworkReply> reply = currentReply) {
        reply->abort();
        if (reply)
            reply->deleteLater();
        currentReply = nullptr;
    }
    if (!stagingDir.isEmpty() && QFileInfo::exists(stagingDir))
        QDir(stagingDir).removeRecursively();
    if (!packageFile.isEmpty())
        QFile::remove(packageFile);
    deltaFiles.clear();
    fileIndex = 0;
    retryCount = 0;
    bytesDone = 0;
    busy = false;
    failed = true;
    emit startupCheckDone();
}

void OtaUpdater::setManifestTransferTimeoutForTest(int milliseconds)
{
    manifestTransferTimeoutMs = milliseconds;
}

void OtaUpdater::setSilentTimeoutForTest(int milliseconds)
{
    silentTimeoutMs = milliseconds;
}

void OtaUpdater::setModeStandInForTest(ModeStandIn standIn)
{
    modeStandIn = std::move(standIn);
}

// ---------------------------------------------------------------------------
// Delivery modes. Until the scan, the downloads and the handoff are in place,
// both modes end the attempt at once without an update and without a record,
// so the installed version simply goes on.

void OtaUpdater::startIncremental()
{
    busy = false;
    emit startupCheckDone();
}

void OtaUpdater::startFullDownload(const QString &version, const QUrl &url, const QString &expectedSha256,
                                   int attempt)
{
    Q_UNUSED(version)
    Q_UNUSED(url)
    Q_UNUSED(expectedSha256)
    Q_UNUSED(attempt)
    busy = false;
    emit startupCheckDone();
}
