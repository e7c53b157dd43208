#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QObject;

// Sends the new part of the shell log to the vendor service's client-log endpoint.
// Its rate limits (one upload per reason per interval) and the sent offsets of the
// log files live for the whole process, whichever window asks. The page learns
// nothing of the outcome; the shell log does. The token is never written anywhere.
class LogUploader
{
public:
    static constexpr qint64 kRateLimitMs = 600000;
    static constexpr int kTransferTimeoutMs = 15000;

    static LogUploader &instance();

    // owner: the parent of the request's network access manager (the bridge).
    void upload(const QString &reason, const QString &token, const QString &mac, QObject *owner);

    // For tests only: shorter intervals than the product's.
    void setRateLimitMsForTest(qint64 ms) { m_rateLimitMs = ms; }
    void setTransferTimeoutMsForTest(int ms) { m_transferTimeoutMs = ms; }
    // Uploads whose network access manager still exists.
    int uploadsInFlight();

private:
    LogUploader();
    ~LogUploader();
    // shell.log became shell.log.old: what was sent of it now belongs to the old name.
    void onLogRotated();

    QHash<QString, qint64> m_lastUploadMs;
    QHash<QString, qint64> m_sentOffsets;
    QList<QPointer<QNetworkAccessManager>> m_managers;
    qint64 m_rateLimitMs = kRateLimitMs;
    int m_transferTimeoutMs = kTransferTimeoutMs;

    // The log files' bytes not sent yet, marked as sent.
    QByteArray takeUnsentLog();
};
