#include "update/PackageDelivery.h"

#include "platform/UpdateFileNames.h"
#include "update/CappedDownload.h"
#include "update/FileSha256.h"
#include "update/PackageExtraction.h"
#include "update/PackageUnpack.h"
#include "update/UpdateJournal.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

PackageDelivery::PackageDelivery(QNetworkAccessManager *network, const Settings &settings, QObject *parent)
    : UpdateJob(parent)
    , m_network(network)
    , m_settings(settings)
{
}

PackageDelivery::~PackageDelivery()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void PackageDelivery::doStart()
{
    attempt(1);
}

void PackageDelivery::attempt(int number)
{
    Q_EMIT stageEntered(UpdateStage::Download);
    delete m_file;
    m_file = new QFile(m_settings.packageFile, this);

    CappedDownload::Options options;
    options.transferTimeoutMs = m_settings.transferTimeoutMs;
    options.sizeCap = m_settings.packageSize > 0 ? m_settings.packageSize : -1;
    options.sink = m_file;
    QNetworkReply *reply = CappedDownload::get(*m_network, m_settings.url, options);
    m_reply = reply;
    // Every attempt starts the file anew; nothing is resumed.
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        reply->abort();
        reply->deleteLater();
        finish(QStringLiteral("无法创建下载临时文件（磁盘已满或无权限）"));
        return;
    }
    connect(reply, &QNetworkReply::finished, this, [this, reply, number] { onReply(reply, number); });
}

void PackageDelivery::onReply(QNetworkReply *reply, int number)
{
    m_file->close();
    const QString errorText = reply->errorString();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    m_reply = nullptr;
    if (isFinished())
        return;

    if (error != QNetworkReply::NoError) {
        // The abort of a job being ended is journalled like any failed transfer, but
        // nothing follows it.
        if (number >= kAttempts) {
            if (!isKilling())
                finish(QStringLiteral("下载失败（%1）").arg(errorText));
            return;
        }
        appendUpdateLog(QStringLiteral("[ota] full retry %1: %2").arg(QString::number(number + 1), errorText));
        if (isKilling())
            return;
        QTimer::singleShot(m_settings.retryPauseMs, this, [this, number] {
            if (!isFinished())
                attempt(number + 1);
        });
        return;
    }
    verifyAndUnpack();
}

void PackageDelivery::verifyAndUnpack()
{
    Q_EMIT stageEntered(UpdateStage::Verify);
    QFile package(m_settings.packageFile);
    if (!package.open(QIODevice::ReadOnly)) {
        finish(QStringLiteral("下载文件读取失败"));
        return;
    }
    const QString digest = deviceSha256Hex(package);
    package.close();
    appendUpdateLog(QStringLiteral("[ota] downloaded, sha256=%1...").arg(digest.left(16)));
    if (m_settings.expectedSha256.isEmpty() || digest.compare(m_settings.expectedSha256, Qt::CaseInsensitive) != 0) {
        QFile::remove(m_settings.packageFile);
        finish(QStringLiteral("更新包校验失败，已取消安装"));
        return;
    }

    Q_EMIT stageEntered(UpdateStage::Extract);
    QDir().mkpath(m_settings.stagingDir);
    m_unpack = new PackageUnpack(m_settings.packageFile, m_settings.stagingDir, m_settings.archiveTimeLimitMs, this);
    connect(m_unpack, &UpdateJob::done, this, [this] { onUnpacked(); });
    m_unpack->start();
}

void PackageDelivery::onUnpacked()
{
    const QString error = m_unpack->error();
    m_unpack->deleteLater();
    if (isFinished() || isKilling())
        return;
    if (!error.isEmpty()) {
        appendUpdateLog(QStringLiteral("[ota] extract failed: %1").arg(error));
        QDir(m_settings.stagingDir).removeRecursively();
        finish(QStringLiteral("更新包解压失败"));
        return;
    }
    QFile::remove(m_settings.packageFile);
    const QStringList files = PackageExtraction::stagedFiles(m_settings.stagingDir);
    if (files.isEmpty() || !files.contains(QLatin1String(platform::programFileName()))) {
        QDir(m_settings.stagingDir).removeRecursively();
        finish(QStringLiteral("更新包内容不完整"));
        return;
    }
    m_staged = files;
    finish();
}

void PackageDelivery::doKill()
{
    if (m_reply)
        m_reply->abort(); // handled at once in onReply
    if (m_unpack)
        m_unpack->kill();
}
