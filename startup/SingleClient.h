#pragma once

#include "platform/InstallLock.h"

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One client per user and session. The first start holds a lock the system drops when
// the process ends however it ends, and listens on a channel only this user can reach;
// a later start finds the lock held and hands over to it (HandOverJob) instead of
// running a second client on the same profile and update files.
class SingleClient : public QObject
{
    Q_OBJECT

public:
    enum class Role {
        Holder,   // this process is the client
        Second,   // another process of this user is the client: hand over to it
        Unguarded // no lock could be had (no writable data folder): runs, but does no update work
    };

    // How long a connection that says nothing may hold the listener.
    static constexpr int kSilentPeerMs = 2000;

    explicit SingleClient(QObject *parent = nullptr);
    ~SingleClient() override;

    // Takes the lock in `dataFolder` (made when missing) and, when it is ours, listens.
    Role claim(const QString &dataFolder);
    // The channel a second start talks to; empty when there is none.
    QString channelName() const { return m_channelName; }
    // Stops listening and lets the lock go: a program started next is the client.
    void release();
    // Why the role is Unguarded, for the shell log.
    QString problem() const { return m_problem; }

Q_SIGNALS:
    // A second start asked for the client's window.
    void raiseRequested();

private:
    void onConnection();
    void onRequest(QLocalSocket *socket);

    platform::InstallLock m_lock;
    QLocalServer *m_server = nullptr;
    QString m_channelName;
    QString m_problem;
};
