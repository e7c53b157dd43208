#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

class MonotonicClock;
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

    struct Timings
    {
        qint64 rateLimitMs = kRateLimitMs;
        int transferTimeoutMs = kTransferTimeoutMs;
        // What the rate limits are counted on; null: the process's clock.
        MonotonicClock *clock = nullptr;
    };

    // The process's own uploader, with the product's timings.
    static LogUploader &instance();
    // An uploader of its own (tests: other timings).
    explicit LogUploader(const Timings &timings);
    ~LogUploader();

    // owner: the parent of the request's network access manager (the bridge).
    void upload(const QString &reason, const QString &token, const QString &mac, QObject *owner);

    // Uploads whose network access manager still exists.
    int uploadsInFlight();

private:
    // shell.log became shell.log.old: what was sent of it now belongs to the old name.
    void onLogRotated();

    QHash<QString, qint64> m_lastUploadMs;
    QHash<QString, qint64> m_sentOffsets;
    QList<QPointer<QNetworkAccessManager>> m_managers;
    const qint64 m_rateLimitMs;
    const int m_transferTimeoutMs;
    MonotonicClock &m_clock;

    // The log files' bytes not sent yet, marked as sent.
    QByteArray takeUnsentLog();
};
