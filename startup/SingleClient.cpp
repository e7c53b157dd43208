/*
 * Lets one process hold a lock file and answer later starts over a local socket. claim() settles
 * the role: only the process that gets the lock opens the server, so the lock decides and the
 * socket merely carries the request. Each accepted connection is checked for its user, may send
 * one line, and is then closed after the answer or dropped.
 */
#include "startup/SingleClient.h"

#include "platform/ClientChannel.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {

const char kLockFileName[] = "client.lock";

} // namespace

SingleClient::SingleClient(QObject *parent) : QObject(parent)
{
}

SingleClient::~SingleClient() = default;

SingleClient::Role SingleClient::claim(const QString &dataFolder)
{
    if (!QDir().mkpath(dataFolder)) {
        m_problem = QStringLiteral("data folder %1 cannot be made").arg(dataFolder);
        return Role::Unguarded;
    }
    // Both sides name the channel the same way; a first start may have to make its folder.
    unsigned long error = 0;
    // Worked out before the lock is tried, because a Second start needs channelName() to reach the
    // holder.
    m_channelName =
        QFile::decodeName(platform::clientChannelName(QFile::encodeName(dataFolder).toStdString(), &error).c_str());
    const std::string lockFile = QFile::encodeName(dataFolder + QLatin1Char('/') + QLatin1String(kLockFileName)).toStdString();
    switch (m_lock.acquire(lockFile, &error)) {
    case platform::InstallLock::Result::HeldByOther:
        return Role::Second;
    case platform::InstallLock::Result::Failed:
        m_problem = QStringLiteral("lock %1 not taken (error %2)").arg(QFile::decodeName(lockFile.c_str())).arg(error);
        return Role::Unguarded;
    case platform::InstallLock::Result::Acquired:
        break;
    }

    if (m_channelName.isEmpty()) {
        m_problem = QStringLiteral("no private place for the hand-over channel (error %1)").arg(error);
        return Role::Holder;
    }
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // Whatever is left under the name belongs to a client that has gone: the lock is ours.
    QLocalServer::removeServer(m_channelName);
    // A failed listen still leaves this process the Holder; later starts then get no answer.
    if (!m_server->listen(m_channelName))
        m_problem = QStringLiteral("hand-over channel not opened: %1").arg(m_server->errorString());
    connect(m_server, &QLocalServer::newConnection, this, &SingleClient::onConnection);
    return Role::Holder;
}

void SingleClient::release()
{
    // The server closes first: once the lock is free, the next process may remove and reopen the
    // same name.
    if (m_server)
        m_server->close();
    m_lock.release();
}

void SingleClient::onConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!platform::channelPeerIsThisUser(socket->socketDescriptor(), false)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onRequest(socket); });
        // Counts from the accept, not from the last byte; with the socket as context it lapses
        // when the socket is deleted.
        QTimer::singleShot(kSilentPeerMs, socket, [socket] { socket->abort(); socket->deleteLater(); });
        // Bytes that came before readyRead was connected may bring no further signal.
        if (socket->bytesAvailable() > 0)
            onRequest(socket);
    }
}

void SingleClient::onRequest(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        // A request is one short line; anything longer is not a start of ours.
        if (socket->bytesAvailable() > 64)
            socket->abort();
        return;
    }
    const QByteArray request = socket->readLine(64).trimmed();
    if (request != "raise") {
        socket->abort();
        return;
    }
    // Slots connected directly run before the answer is written, so a slow one eats into the other
    // side's time limit.
    Q_EMIT raiseRequested();
    socket->write("ok\n");
    socket->flush();
    // Unlike abort(), this lets the written answer go out first.
    socket->disconnectFromServer();
}
