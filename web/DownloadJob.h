#pragma once

#include "core/Job.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWebEngineDownloadRequest>

// One accepted download of the web engine, followed to its one end: saved; failed,
// with a reason the user can read, when the transfer breaks off or brings nothing
// for the stall time (the engine itself would wait on such a link for ever and keep
// the partial file to resume); or killed, which is the user's cancel. A download that
// does not end saved leaves no partial file behind.
class DownloadJob : public Job
{
    Q_OBJECT

public:
    enum Code { Saved = 0, Failed = 1 };

    static constexpr int kStallMs = 20000;

    DownloadJob(QWebEngineDownloadRequest *request, int stallMs = kStallMs, QObject *parent = nullptr);

    QString fileName() const { return m_fileName; }
    // Where the file goes (and, once saved, is).
    QString path() const { return m_path; }
    qint64 receivedBytes() const;
    qint64 totalBytes() const;

    // The reason the user reads after "下载失败：" for why the engine gave up.
    static QString reasonText(QWebEngineDownloadRequest::DownloadInterruptReason reason);
    static QString stallText();

Q_SIGNALS:
    void progressed();

protected:
    void doStart() override;
    void doKill() override;

private:
    void onStateChanged(QWebEngineDownloadRequest::DownloadState state);
    void onBytes();
    // Stops the transfer for good and takes its partial file away.
    void abandon();
    void fail(const QString &reason);

    QPointer<QWebEngineDownloadRequest> m_request;
    QString m_fileName;
    QString m_path;
    QTimer m_stall;
    qint64 m_received = 0;
    qint64 m_total = -1;
    // What stood at the path before: a file the user chose to replace is not taken
    // away while the engine has not touched it.
    bool m_existedBefore = false;
    QDateTime m_modifiedBefore;
};
