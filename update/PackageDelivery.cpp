#include "update/PackageDelivery.h"

#include "platform/UpdateFileNames.h"
#include "update/CappedDownload.h"
#include "update/FileSha256.h"
#include "update/PackageExtraction.h"
#include "update/PackageUnpack.h"
#include "update/UpdateJournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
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

    // Only what this run's own cut transfer left is continued, and only with a known
    // size to stop at; a stale or finished file starts anew.
    const qint64 held = m_partial ? QFileInfo(m_settings.packageFile).size() : 0;
    const bool resume = held > 0 && m_settings.packageSize > 0 && held < m_settings.packageSize;
    CappedDownload::Options options;
    options.transferTimeoutMs = m_settings.transferTimeoutMs;
    options.sizeCap = m_settings.packageSize > 0 ? m_settings.packageSize : -1;
    options.sink = m_file;
    if (resume) {
        options.resumeFrom = held;
        options.ifRange = m_validator;
    }
    QNetworkReply *reply = CappedDownload::get(*m_network, m_settings.url, options);
    m_reply = reply;
    const QIODevice::OpenMode mode = resume ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!m_file->open(mode) || (resume && !m_file->seek(held))) {
        reply->abort();
        reply->deleteLater();
        finish(UpdateError::PackageFileNotCreated);
        return;
    }
    if (resume) {
        appendUpdateLog(QStringLiteral("[ota] full resume at %1/%2 B")
                            .arg(QString::number(held), QString::number(m_settings.packageSize)));
    }
    m_partial = false;
    m_announcedEnd = 0;
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, held] {
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status == 200 || status == 206)
            m_announcedEnd = length > 0 ? length + (status == 206 ? held : 0) : 0;
        // A strong ETag, or else the modification time, lets the next attempt ask for the
        // rest of this very file. Only an answer whose body the file keeps names it: an
        // error, or a part refused for starting elsewhere, must not take the validator of
        // what the file holds, or the next resume would go out without If-Range.
        const bool wholeBody = status == 200;
        const bool goodPart = status == 206 && held > 0
                              && CappedDownload::contentRangeStart(reply->rawHeader("Content-Range")) == held;
        if (!wholeBody && !goodPart)
            return;
        const QByteArray etag = reply->rawHeader("ETag");
        const QByteArray validator = !etag.isEmpty() && !etag.startsWith("W/") ? etag : reply->rawHeader("Last-Modified");
        // A part that names no validator of its own came under the one sent in If-Range.
        if (wholeBody || !validator.isEmpty())
            m_validator = validator;
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, number] { onReply(reply, number); });
}

void PackageDelivery::onReply(QNetworkReply *reply, int number)
{
    m_file->close();
    const QString errorText = reply->errorString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A connection closed early can end the transfer without an error: short of what
    // the answer announced it is a cut transfer all the same, continued like one.
    const bool shortBody = m_announcedEnd > 0 && QFileInfo(m_settings.packageFile).size() < m_announcedEnd;
    const bool failed = reply->error() != QNetworkReply::NoError || shortBody;
    reply->deleteLater();
    m_reply = nullptr;
    if (isFinished())
        return;

    if (failed) {
        // A service asking for time is not asked again within the attempt.
        if (const std::optional<ServiceBusy> busy = ServiceBusy::of(*reply); busy && !isKilling()) {
            finishServiceBusy(UpdateError::PackageDownloadFailed, updateTransferDetail(errorText), *busy);
            return;
        }
        // The abort of a job being ended is journalled like any failed transfer, but
        // nothing follows it. This was try `number`, and every one before it failed.
        if (!m_settings.retry.allowsAnother(number)) {
            if (!isKilling())
                finish(UpdateError::PackageDownloadFailed, updateTransferDetail(errorText));
            return;
        }
        // A body the server sent in good order up to a cut can be continued; after an
        // error answer what the file holds is not the package's.
        m_partial = status == 200 || status == 206;
        appendUpdateLog(QStringLiteral("[ota] full retry %1: %2").arg(QString::number(number + 1), errorText));
        if (isKilling())
            return;
        QTimer::singleShot(m_settings.retry.pauseMs, this, [this, number] {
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
        finish(UpdateError::PackageNotReadable);
        return;
    }
    const QString digest = deviceSha256Hex(package);
    package.close();
    appendUpdateLog(QStringLiteral("[ota] downloaded, sha256=%1...").arg(digest.left(16)));
    if (m_settings.expectedSha256.isEmpty() || digest.compare(m_settings.expectedSha256, Qt::CaseInsensitive) != 0) {
        QFile::remove(m_settings.packageFile);
        finish(UpdateError::PackageDigestMismatch);
        return;
    }

    Q_EMIT stageEntered(UpdateStage::Extract);
    QDir().mkpath(m_settings.stagingDir);
    m_unpack = new PackageUnpack(m_settings.packageFile, m_settings.stagingDir, m_settings.archiveTimeLimitMs, this);
    connect(m_unpack, &Job::done, this, [this] { onUnpacked(); });
    m_unpack->start();
}

void PackageDelivery::onUnpacked()
{
    const bool unpacked = m_unpack->errorCode() == UpdateError::None;
    const QString error = m_unpack->error();
    m_unpack->deleteLater();
    if (isFinished() || isKilling())
        return;
    if (!unpacked) {
        appendUpdateLog(QStringLiteral("[ota] extract failed: %1").arg(error));
        QDir(m_settings.stagingDir).removeRecursively();
        finish(UpdateError::PackageNotUnpacked);
        return;
    }
    QFile::remove(m_settings.packageFile);
    const QStringList files = PackageExtraction::stagedFiles(m_settings.stagingDir);
    if (files.isEmpty() || !files.contains(QLatin1String(platform::programFileName()))) {
        QDir(m_settings.stagingDir).removeRecursively();
        finish(UpdateError::PackageIncomplete);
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
