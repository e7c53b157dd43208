/*
 * Asks the client already running to raise its window, as a chain of socket signals under one
 * deadline timer. Each try gets a new socket: a refused one schedules the next through
 * connectOnce(), a connected one sends the request, and the reply line ends the job. Answer,
 * refusal and timeout all go through end(), where the first one wins.
 */
#include "startup/HandOverJob.h"

#include "platform/ClientChannel.h"

#include <QDateTime>
#include <QLocalSocket>
#include <QTimer>

HandOverJob::HandOverJob(const QString &channelName, QObject *parent) : HandOverJob(channelName, Timings(), parent)
{
}

HandOverJob::HandOverJob(const QString &channelName, const Timings &timings, QObject *parent)
    : Job(parent), m_channelName(channelName), m_timings(timings)
{
}

HandOverJob::~HandOverJob() = default;

void HandOverJob::doStart()
{
    m_startedMs = QDateTime::currentMSecsSinceEpoch();
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { end(Error::NoAnswer); });
    m_deadline->start(m_timings.timeLimitMs);
    if (m_channelName.isEmpty()) {
        end(Error::NoAnswer);
        return;
    }
    connectOnce();
}

void HandOverJob::doKill()
{
    if (m_socket)
        m_socket->abort();
    if (m_deadline)
        m_deadline->stop();
}

void HandOverJob::connectOnce()
{
    // A retry timer set before the job ended can still fire, and must not open a new socket then.
    if (!canFinish())
        return;
    if (m_socket) {
        // The refused try says nothing more.
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }
    m_socket = new QLocalSocket(this);
    connect(m_socket, &QLocalSocket::connected, this, &HandOverJob::onConnected);
    connect(m_socket, &QLocalSocket::readyRead, this, &HandOverJob::onReadyRead);
    connect(m_socket, &QLocalSocket::errorOccurred, this, &HandOverJob::onSocketError);
    m_socket->connectToServer(m_channelName);
}

void HandOverJob::onConnected()
{
    if (!platform::channelPeerIsThisUser(m_socket->socketDescriptor(), true)) {
        end(Error::NotOurs);
        return;
    }
    // Comes before the request, since the client may raise its window as soon as it reads the
    // line.
    platform::allowChannelPeerForeground(m_socket->socketDescriptor());
    m_socket->write("raise\n");
    m_socket->flush();
}

void HandOverJob::onReadyRead()
{
    // A reply that arrives without its newline stays buffered until the next readyRead.
    if (m_socket->canReadLine() && m_socket->readLine(64).trimmed() == "ok")
        end(Error::None);
}

void HandOverJob::onSocketError()
{
    if (!canFinish())
        return;
    // The client that holds the lock may not listen yet; once it answered, a closed
    // connection is its answer being complete or a refusal, and the deadline decides.
    const QLocalSocket::LocalSocketError error = m_socket->error();
    // With the default timings, 40 ms between tries within 800 ms leaves room for about 20 tries
    // at most.
    if (error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError
        || error == QLocalSocket::SocketResourceError)
        QTimer::singleShot(m_timings.retryMs, this, [this] { connectOnce(); });
}

void HandOverJob::end(Error error)
{
    if (!canFinish())
        return;
    // Set before finishWith(), so that whoever learns of the end there can read elapsedMs().
    m_elapsedMs = QDateTime::currentMSecsSinceEpoch() - m_startedMs;
    if (m_deadline)
        m_deadline->stop();
    if (m_socket)
        m_socket->abort();
    finishWith(static_cast<int>(error));
}
