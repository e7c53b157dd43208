#include "bridge/LogUploader.h"

#include "core/ClientVersion.h"
#include "core/MonotonicClock.h"
#include "core/ProxyCredentials.h"
#include "core/ServiceSettings.h"
#include "core/ShellLog.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace {

constexpr int kReasonChars = 200;

// The first characters of the reason that travel with the upload; a pair of UTF-16
// halves is never cut apart.
QString shortReason(const QString &reason)
{
    if (reason.size() <= kReasonChars)
        return reason;
    const int keep = reason.at(kReasonChars - 1).isHighSurrogate() ? kReasonChars - 1 : kReasonChars;
    return reason.left(keep);
}

// A line break in a header value would let the page write headers of its own.
bool fitsInHeader(const QString &token)
{
    for (const QChar c : token) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

QString uploadUrl()
{
    return ServiceSettings::logUrlOverride().value_or(ServiceSettings::defaultLogUrl());
}

// Every uploader alive: each one's sent offsets follow the log's rotation.
std::vector<LogUploader *> &liveUploaders()
{
    static std::vector<LogUploader *> uploaders;
    return uploaders;
}

} // namespace

LogUploader::LogUploader(const Timings &timings)
    : m_rateLimitMs(timings.rateLimitMs)
    , m_transferTimeoutMs(timings.transferTimeoutMs)
    , m_clock(timings.clock ? *timings.clock : MonotonicClock::system())
{
    if (liveUploaders().empty()) {
        setShellLogRotationHandler([] {
            for (LogUploader *uploader : liveUploaders())
                uploader->onLogRotated();
        });
    }
    liveUploaders().push_back(this);
}

LogUploader::~LogUploader()
{
    std::vector<LogUploader *> &uploaders = liveUploaders();
    uploaders.erase(std::remove(uploaders.begin(), uploaders.end(), this), uploaders.end());
    if (uploaders.empty())
        setShellLogRotationHandler({});
}

void LogUploader::onLogRotated()
{
    const QString current = shellLogPath();
    const QString old = current + QStringLiteral(".old");
    // The previous shell.log.old is gone; the new one starts where shell.log was sent to.
    const qint64 sent = m_sentOffsets.take(current);
    if (sent > 0)
        m_sentOffsets.insert(old, sent);
    else
        m_sentOffsets.remove(old);
}

LogUploader &LogUploader::instance()
{
    static LogUploader uploader{Timings()};
    return uploader;
}

int LogUploader::uploadsInFlight()
{
    m_managers.removeAll(QPointer<QNetworkAccessManager>());
    return int(m_managers.size());
}

void LogUploader::upload(const QString &reason, const QString &token, const QString &mac, QObject *owner)
{
    if (token.isEmpty() || !fitsInHeader(token))
        return;

    // Recorded before the log is read: a call that finds nothing new still counts.
    const qint64 now = m_clock.nowMs();
    const auto last = m_lastUploadMs.constFind(reason);
    if (last != m_lastUploadMs.constEnd() && now - *last < m_rateLimitMs)
        return;
    m_lastUploadMs.insert(reason, now);

    const QByteArray logBytes = takeUnsentLog();
    if (logBytes.isEmpty())
        return;

    const QString reasonPart = shortReason(reason);
    const QString version = QString::fromLatin1(kClientVersion);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss.zzz"));
    QByteArray body = QStringLiteral("==== [%1] client log ver=%2 mac=%3 reason=%4 ====\n")
                          .arg(stamp, version, mac, reasonPart)
                          .toUtf8();
    body += logBytes;
    const qint64 bodySize = body.size();

    QNetworkRequest request(QUrl(uploadUrl(), QUrl::TolerantMode));
    request.setTransferTimeout(m_transferTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain; charset=utf-8"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setRawHeader("X-Log-Date", QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toLatin1());
    request.setRawHeader("X-Client-Version", version.toLatin1());
    // A null value would drop the header; an empty identifier is still sent.
    request.setRawHeader("X-Client-Mac", mac.isEmpty() ? QByteArray("") : mac.toUtf8());
    request.setRawHeader("X-Reason", reasonPart.toUtf8().toBase64());

    auto *manager = new QNetworkAccessManager(owner);
    manager->setAutoDeleteReplies(true);
    ProxyCredentials::attach(manager);
    m_managers.append(manager);
    QNetworkReply *reply = manager->post(request, body);
    QObject::connect(reply, &QNetworkReply::finished, manager, [manager, reply, bodySize] {
        manager->deleteLater();
        // "code" counts as 0 when it is missing, not a number, or the body is no JSON.
        const bool sent = reply->error() == QNetworkReply::NoError
            && QJsonDocument::fromJson(reply->readAll()).object().value(QLatin1String("code")).toInt() == 0;
        const QString outcome = sent ? QStringLiteral("sent") : QStringLiteral("failed: ") + reply->errorString();
        appendShellLog(QStringLiteral("[bridge.uploadLog] %1 (%2 B)").arg(outcome, QString::number(bodySize)));
    });
}

QByteArray LogUploader::takeUnsentLog()
{
    // Each byte goes at most once per run: offsets advance when the bytes are read,
    // whatever the service answers later.
    QByteArray logBytes;
    for (const QString &path : shellLogFiles()) {
        const QFileInfo info(path);
        const qint64 size = info.exists() ? info.size() : 0;
        qint64 from = m_sentOffsets.value(path, 0);
        if (size < from) // removed and started again (a new day)
            from = 0;
        if (from >= size)
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
            continue;
        logBytes += file.read(size - from);
        m_sentOffsets.insert(path, size);
    }
    return logBytes;
}
