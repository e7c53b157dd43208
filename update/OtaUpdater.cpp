#include "OtaUpdater.h"

#include "AppPaths.h"
#include "ClientVersion.h"
#include "DeltaPlan.h"
#include "FileSha256.h"
#include "Handoff.h"
#include "PackageExtraction.h"
#include "ProcessControl.h"
#include "ScanStageWorker.h"
#include "ServiceSettings.h"
#include "UpdateFileNames.h"
#include "UpdateJournal.h"
#include "UpdateManifest.h"
#include "UpdateState.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTimer>
#include <QUrlQuery>

namespace {

// Far above any real manifest (about 150 bytes per file). The body is read whole
// before its signature can be checked, so an endless answer must not fill memory.
constexpr qint64 kManifestSizeLimit = 16 * 1024 * 1024;

// A file is requested at most four times: the first request and three retries,
// whatever mix of transfer and digest failures; the package at most three times.
constexpr int kFileRetries = 3;
constexpr int kPackageAttempts = 3;

} // namespace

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

    // Beside the application folder, never inside it: the updater copies from here into it.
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
    // Announced or received, a body this large is not a manifest: end the transfer early.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > kManifestSizeLimit)
            reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kManifestSizeLimit)
            reply->abort();
    });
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
    packageSize = manifestInteger(manifest.value(QLatin1String("size")));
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
// Delivery: the local scan, the per-file download, the full package and the
// handoff to the external updater.

void OtaUpdater::setRetryPausesForTest(int fileMilliseconds, int packageMilliseconds)
{
    fileRetryPauseMs = fileMilliseconds;
    packageRetryPauseMs = packageMilliseconds;
}

void OtaUpdater::setTransferTimeoutsForTest(int fileMilliseconds, int packageMilliseconds)
{
    fileTransferTimeoutMs = fileMilliseconds;
    packageTransferTimeoutMs = packageMilliseconds;
}

void OtaUpdater::setExitDelayForTest(int milliseconds)
{
    exitDelayMs = milliseconds;
}

void OtaUpdater::startIncremental()
{
    busy = true;
    appendUpdateLog(QStringLiteral("[ota] incremental mode"));
    auto *worker = new ScanStageWorker(this, AppPaths::appFolder(), manifestFiles);
    scanWorker = worker;
    connect(worker, &ScanStageWorker::done, this,
            [this](bool ok, const QStringList &needed, const QString &error) { onScanDone(ok, needed, error); });
    connect(worker, &QThread::finished, this, [worker] { worker->deleteLater(); });
    worker->start(QThread::InheritPriority);
}

void OtaUpdater::onScanDone(bool ok, const QStringList &needed, const QString &error)
{
    // The attempt may have failed (silent time-out) while the scan was running.
    if (!busy)
        return;
    if (!ok) {
        reportFailure(QStringLiteral("准备更新失败：%1").arg(error));
        return;
    }
    deltaFiles = DeltaPlan::entriesFromScan(needed, &deltaBytes);
    if (deltaFiles.isEmpty()) {
        appendUpdateLog(QStringLiteral("[ota] all files match manifest, nothing to do"));
        busy = false;
        emit startupCheckDone();
        return;
    }
    const qint64 fullSize = DeltaPlan::fullSize(manifestFiles);
    if (DeltaPlan::isTooLarge(deltaBytes, fullSize)) {
        appendUpdateLog(QStringLiteral("[ota] delta too large (%1/%2 B), fallback full")
                            .arg(QString::number(deltaBytes), QString::number(fullSize)));
        busy = false;
        startFullDownload(targetVersion, DeltaPlan::fallbackPackageUrl(otaBase, targetVersion), packageSha256, 1);
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] delta: %1 files, %2 MB")
                        .arg(QString::number(deltaFiles.size()), QString::number(deltaBytes / 1048576)));
    // A failure here shows as the write failure of the first file.
    QDir().mkpath(stagingDir);
    fileIndex = 0;
    bytesDone = 0;
    stage = QStringLiteral("download");
    downloadNextFile();
}

void OtaUpdater::downloadNextFile()
{
    // A retry timer can still fire after the attempt has failed.
    if (!busy)
        return;
    if (fileIndex >= deltaFiles.size()) {
        QStringList paths;
        for (const DeltaEntry &entry : std::as_const(deltaFiles))
            paths.append(entry.path);
        const QString listPath = stagingDir + QStringLiteral("/ota_delta.txt");
        if (Handoff::writeDeltaList(listPath, paths))
            handoff(listPath);
        else
            reportFailure(QStringLiteral("无法写入更新清单"));
        return;
    }

    const DeltaEntry &entry = deltaFiles.at(fileIndex);
    QNetworkRequest request(DeltaPlan::fileUrl(otaBase, entry.path));
    request.setTransferTimeout(fileTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // One manager per file: nothing is reused from one transfer to the next.
    auto *manager = new QNetworkAccessManager(this);
    QNetworkReply *reply = manager->get(request);
    currentReply = reply;
    // A body is held in memory whole; one that outgrows its manifest size can only be
    // wrong, and a server that keeps sending must not fill the memory. The body of an
    // error answer is never used: it is dropped as it comes, so the transfer still ends
    // with the server's own error. (readyRead comes with every piece of data;
    // downloadProgress is held back to a few a second.)
    const qint64 limit = entry.size;
    connect(reply, &QNetworkReply::readyRead, this, [reply, limit] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400)
            reply->skip(reply->bytesAvailable());
        else if (reply->bytesAvailable() > limit)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, manager] { onFileReply(reply, manager); });
}

void OtaUpdater::onFileReply(QNetworkReply *reply, QNetworkAccessManager *manager)
{
    manager->deleteLater();
    const QString errorText = reply->errorString();
    const bool transferred = reply->error() == QNetworkReply::NoError;
    const QByteArray body = transferred ? reply->readAll() : QByteArray();
    reply->deleteLater();
    if (currentReply == reply)
        currentReply = nullptr;
    if (!busy || fileIndex >= deltaFiles.size())
        return;

    const DeltaEntry entry = deltaFiles.at(fileIndex);
    if (transferred && body.size() == entry.size) {
        if (sha256Hex(body).compare(entry.sha256, Qt::CaseInsensitive) != 0) {
            if (retryCount >= kFileRetries) {
                reportFailure(QStringLiteral("文件校验失败: %1").arg(entry.path));
                return;
            }
            ++retryCount;
            appendUpdateLog(QStringLiteral("[ota] hash mismatch, retry %1: %2").arg(QString::number(retryCount), entry.path));
            QTimer::singleShot(fileRetryPauseMs, this, [this] { downloadNextFile(); });
            return;
        }
        const QString destination = stagingDir + QLatin1Char('/') + entry.path;
        QDir().mkpath(QFileInfo(destination).absolutePath());
        if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) && !QFile::remove(destination)) {
            reportFailure(QStringLiteral("无法写入文件: %1").arg(entry.path));
            return;
        }
        QFile file(destination);
        const bool written = file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.flush();
        file.close();
        if (!written || file.error() != QFileDevice::NoError) {
            reportFailure(QStringLiteral("写入失败: %1").arg(entry.path));
            return;
        }
        retryCount = 0;
        bytesDone += body.size();
        ++fileIndex;
        downloadNextFile();
        return;
    }

    if (retryCount >= kFileRetries) {
        reportFailure(QStringLiteral("下载失败（%1）: %2").arg(errorText, entry.path));
        return;
    }
    ++retryCount;
    appendUpdateLog(QStringLiteral("[ota] retry %1 (%2) : %3").arg(QString::number(retryCount), errorText, entry.path));
    QTimer::singleShot(fileRetryPauseMs, this, [this] { downloadNextFile(); });
}

void OtaUpdater::startFullDownload(const QString &version, const QUrl &url, const QString &expectedSha256,
                                   int attempt)
{
    busy = true;
    stage = QStringLiteral("download");
    packageFile = AppPaths::tempFolder() + QStringLiteral("/velmora_ota_%1.zip").arg(version);

    auto *manager = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(packageTransferTimeoutMs);
    QNetworkReply *reply = manager->get(request);
    currentReply = reply;

    auto *file = new QFile(packageFile, this);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file->deleteLater();
        manager->deleteLater();
        reportFailure(QStringLiteral("无法创建下载临时文件（磁盘已满或无权限）"));
        return;
    }
    // Streamed to disk as it arrives. Past the signed package size the download can
    // only be wrong; stopping there keeps a runaway server from filling the disk. An
    // error answer's body is dropped, so such a transfer ends with the server's error.
    const qint64 limit = packageSize;
    connect(reply, &QNetworkReply::readyRead, this, [reply, file, limit] {
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400) {
            reply->skip(reply->bytesAvailable());
            return;
        }
        file->write(reply->readAll());
        if (limit > 0 && file->pos() > limit)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [=] {
        onPackageReply(reply, manager, file, version, url, expectedSha256, attempt);
    });
}

void OtaUpdater::onPackageReply(QNetworkReply *reply, QNetworkAccessManager *manager, QFile *file,
                                const QString &version, const QUrl &url, const QString &expectedSha256, int attempt)
{
    manager->deleteLater();
    file->close();
    file->deleteLater();
    const QString errorText = reply->errorString();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    if (currentReply == reply)
        currentReply = nullptr;
    // Only an attempt under way goes on to verify and unpack.
    if (!busy)
        return;

    if (error != QNetworkReply::NoError) {
        if (attempt >= kPackageAttempts) {
            reportFailure(QStringLiteral("下载失败（%1）").arg(errorText));
            return;
        }
        appendUpdateLog(QStringLiteral("[ota] full retry %1: %2").arg(QString::number(attempt + 1), errorText));
        QTimer::singleShot(packageRetryPauseMs, this, [=] {
            if (busy)
                startFullDownload(version, url, expectedSha256, attempt + 1);
        });
        return;
    }

    stage = QStringLiteral("verify");
    QFile package(packageFile);
    if (!package.open(QIODevice::ReadOnly)) {
        reportFailure(QStringLiteral("下载文件读取失败"));
        return;
    }
    const QString digest = deviceSha256Hex(package);
    package.close();
    appendUpdateLog(QStringLiteral("[ota] downloaded, sha256=%1...").arg(digest.left(16)));
    if (expectedSha256.isEmpty() || digest.compare(expectedSha256, Qt::CaseInsensitive) != 0) {
        QFile::remove(packageFile);
        reportFailure(QStringLiteral("更新包校验失败，已取消安装"));
        return;
    }

    stage = QStringLiteral("extract");
    QDir().mkpath(stagingDir);
    QString extractError;
    if (!PackageExtraction::extract(packageFile, stagingDir, &extractError)) {
        appendUpdateLog(QStringLiteral("[ota] extract failed: %1").arg(extractError));
        QDir(stagingDir).removeRecursively();
        reportFailure(QStringLiteral("更新包解压失败"));
        return;
    }
    QFile::remove(packageFile);

    const QStringList files = PackageExtraction::stagedFiles(stagingDir);
    if (files.isEmpty() || !files.contains(QLatin1String(platform::programFileName()))) {
        QDir(stagingDir).removeRecursively();
        reportFailure(QStringLiteral("更新包内容不完整"));
        return;
    }
    const QString listPath = stagingDir + QStringLiteral("/ota_delta.txt");
    if (Handoff::writeDeltaList(listPath, files)) {
        handoff(listPath);
        return;
    }
    QDir(stagingDir).removeRecursively();
    reportFailure(QStringLiteral("无法写入更新清单"));
}

void OtaUpdater::handoff(const QString &listPath)
{
    // From here the silent time-out no longer acts.
    stage = QStringLiteral("handoff");

    // The updater replaces the application folder, so it must not run from there.
    const QString copy = AppPaths::tempFolder() + QLatin1Char('/') + QLatin1String(platform::updaterCopyFileName());
    QFile::remove(copy);
    const QString appDir = AppPaths::appFolder();
    if (!QFile::copy(appDir + QLatin1Char('/') + QLatin1String(platform::updaterFileName()), copy)) {
        QDir(stagingDir).removeRecursively();
        reportFailure(QStringLiteral("无法启动更新程序"));
        return;
    }

    // Recorded before the updater runs: should the installed version stay the old one,
    // this version is not tried again.
    recordFailure(QStringLiteral("pre-handoff"));
    appendUpdateLog(QStringLiteral("[ota] handoff to update.exe (staging=%1, per-file)").arg(stagingDir));

    const qint64 pid = QCoreApplication::applicationPid();
    const QStringList arguments = Handoff::updaterArguments(pid, stagingDir, appDir,
                                                            QLatin1String(platform::programFileName()), listPath);
    if (QProcess::startDetached(copy, arguments)) {
        // The event loop goes on until then; the process ends without any shutdown.
        QTimer::singleShot(exitDelayMs, QCoreApplication::instance(), [] { platform::exitProcess(0); });
        return;
    }

    const unsigned long errorCode = platform::lastErrorCode();
    appendUpdateLog(QStringLiteral("[ota] startDetached failed: err=%1 updater=%2 pid=%3 staging=%4")
                        .arg(QString::number(errorCode), copy, QString::number(pid),
                             QDir::toNativeSeparators(stagingDir)));
    // Recorded on top of the "pre-handoff" record.
    failureRecorded = false;
    QDir(stagingDir).removeRecursively();
    reportFailure(QStringLiteral("无法启动更新程序（可能被杀毒软件拦截）"));
}
