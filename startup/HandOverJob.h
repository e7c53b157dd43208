#pragma once

#include "core/Job.h"

#include <QPointer>
#include <QString>

class QLocalSocket;
class QTimer;

// A second start's whole work: ask the running client of this user to raise its window,
// then end. Connects to its channel (again while the client is between taking its lock
// and listening), checks that this user's process is at the other end, lets it take the
// foreground, sends the request and waits for the answer, all within one time limit.
class HandOverJob : public Job
{
    Q_OBJECT

public:
    enum class Error { None = 0, NoAnswer, NotOurs };

    struct Timings
    {
        int timeLimitMs = 800;
        int retryMs = 40;
    };

    explicit HandOverJob(const QString &channelName, QObject *parent = nullptr);
    HandOverJob(const QString &channelName, const Timings &timings, QObject *parent = nullptr);
    ~HandOverJob() override;

    // Milliseconds from start() to the answer (or the end), for the shell log.
    qint64 elapsedMs() const { return m_elapsedMs; }

protected:
    void doStart() override;
    void doKill() override;

private:
    void connectOnce();
    void onConnected();
    void onReadyRead();
    void onSocketError();
    void end(Error error);

    QString m_channelName;
    Timings m_timings;
    QPointer<QLocalSocket> m_socket;
    QTimer *m_deadline = nullptr;
    qint64 m_startedMs = 0;
    qint64 m_elapsedMs = 0;
};
