/*
 * Decides how a proxy challenge is answered, from a table that holds one state per proxy. A
 * challenge enters through answer(), which fills the authenticator, leaves it to the platform, or
 * moves the entry to Waiting and queues credentialsNeeded. supply() or refuse() then settles the
 * entry and emits answered, while rejected() and reopenRefused() make a new prompt possible. One
 * mutex guards the table and m_order, the list of its keys in order of arrival; the two must
 * change together.
 */
#include "core/ProxyCredentials.h"

#include "core/ShellLog.h"

#include <QAuthenticator>
#include <QMetaObject>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

ProxyCredentials::ProxyCredentials(QObject *parent) : QObject(parent) {}

ProxyCredentials &ProxyCredentials::session()
{
    // Built on the first call and living in that caller's thread, which is where the queued
    // credentialsNeeded is delivered.
    static ProxyCredentials store;
    return store;
}

void ProxyCredentials::attach(QNetworkAccessManager *manager)
{
    // Direct: Qt takes the answer from the authenticator when the slot returns.
    QObject::connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, manager,
                     [](const QNetworkProxy &proxy, QAuthenticator *authenticator) {
                         session().answer(proxyName(proxy.hostName(), proxy.port()), authenticator);
                     }, Qt::DirectConnection);
}

QString ProxyCredentials::proxyName(const QString &host, int port)
{
    const QString name = host.toLower();
    // Port 8080 on "Proxy" gives "proxy:8080"; a port of 0 or -1 gives "proxy".
    return port > 0 ? QStringLiteral("%1:%2").arg(name).arg(port) : name;
}

static QString hostOf(const QString &proxy)
{
    // "proxy:8080" and "proxy" both yield "proxy", so the two forms compare equal.
    const int colon = proxy.lastIndexOf(QLatin1Char(':'));
    return colon > 0 ? proxy.left(colon) : proxy;
}

ProxyCredentials::Answer ProxyCredentials::answer(const QString &proxy, QAuthenticator *authenticator, Caller caller)
{
    QMutexLocker lock(&m_mutex);
    // The engine names a proxy by its host alone; native requests add the port. A host
    // known either way answers both.
    QString key = proxy;
    if (!m_entries.contains(key)) {
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            if (hostOf(it.key()) == hostOf(proxy)) {
                key = it.key();
                break;
            }
        }
    }
    Entry &entry = m_entries[key];
    // The lookup above has already created a missing entry, so only m_order still tells a first
    // challenge from a later one.
    if (!m_order.contains(key)) {
        m_order.append(key);
        if (caller == Caller::Native && platformSignsIn(authenticator)) {
            // Left empty, so that the platform signs in; asked again, it could not.
            entry.state = Entry::State::Integrated;
            appendShellLog(QStringLiteral("[proxy] %1: integrated sign-in").arg(key));
            return Answer::Pending;
        }
        askLocked(key, entry, false);
        return Answer::Pending;
    }
    switch (entry.state) {
    case Entry::State::Refused:
        return Answer::Refused;
    case Entry::State::Waiting:
        return Answer::Pending;
    case Entry::State::Integrated:
        // A second challenge means the platform's sign-in did not get through. The user has typed
        // nothing yet, hence no wrongBefore.
        askLocked(key, entry, false);
        return Answer::Pending;
    case Entry::State::Given:
        break;
    }
    // Equal values mean this request already tried the stored pair. If supply() has stored another
    // pair since, they differ and the new one is filled in.
    if (authenticator->user() == entry.user && authenticator->password() == entry.password) {
        appendShellLog(QStringLiteral("[proxy] credentials refused by %1").arg(key));
        askLocked(key, entry, true);
        return Answer::Pending;
    }
    authenticator->setUser(entry.user);
    authenticator->setPassword(entry.password);
    return Answer::Filled;
}

void ProxyCredentials::rejected(const QString &proxy)
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        // Only Given entries count: one already Waiting is not prompted for twice, and a refusal
        // stands.
        if (hostOf(it.key()) == hostOf(proxy) && it->state == Entry::State::Given) {
            appendShellLog(QStringLiteral("[proxy] credentials refused by %1").arg(it.key()));
            askLocked(it.key(), *it, true);
        }
    }
}

void ProxyCredentials::askLocked(const QString &proxy, Entry &entry, bool wrongBefore)
{
    entry.state = Entry::State::Waiting;
    entry.user.clear();
    entry.password.clear();
    entry.wrongBefore = wrongBefore;
    appendShellLog(QStringLiteral("[proxy] %1 asks for credentials").arg(proxy));
    // Queued because the caller holds the mutex, which is not recursive: a slot run directly would
    // deadlock on calling supply() or waiting().
    QMetaObject::invokeMethod(this, [this, proxy, wrongBefore] { Q_EMIT credentialsNeeded(proxy, wrongBefore); },
                              Qt::QueuedConnection);
}

void ProxyCredentials::supply(const QString &proxy, const QString &user, const QString &password)
{
    {
        QMutexLocker lock(&m_mutex);
        // Stored under the exact name passed in, so it should be the one credentialsNeeded
        // carried.
        Entry &entry = m_entries[proxy];
        if (!m_order.contains(proxy))
            m_order.append(proxy);
        entry.state = Entry::State::Given;
        entry.user = user;
        entry.password = password;
    }
    appendShellLog(QStringLiteral("[proxy] credentials given for %1").arg(proxy));
    // Emitted after the lock's scope has ended, so slots may call back into the store.
    Q_EMIT answered(proxy, true);
}

void ProxyCredentials::refuse(const QString &proxy)
{
    {
        QMutexLocker lock(&m_mutex);
        Entry &entry = m_entries[proxy];
        if (!m_order.contains(proxy))
            m_order.append(proxy);
        entry.state = Entry::State::Refused;
        entry.user.clear();
        entry.password.clear();
    }
    appendShellLog(QStringLiteral("[proxy] sign-in to %1 cancelled").arg(proxy));
    Q_EMIT answered(proxy, false);
}

void ProxyCredentials::reopenRefused()
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->state == Entry::State::Refused) {
            // Dropped from m_order too, so that the next challenge counts as a first one; done
            // before the erase, which invalidates the key.
            m_order.removeAll(it.key());
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

QStringList ProxyCredentials::waiting() const
{
    QMutexLocker lock(&m_mutex);
    QStringList result;
    for (const QString &proxy : m_order) {
        if (m_entries.value(proxy).state == Entry::State::Waiting)
            result.append(proxy);
    }
    return result;
}

bool ProxyCredentials::isRefused(const QString &proxy) const
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (hostOf(it.key()) == hostOf(proxy) && it->state == Entry::State::Refused)
            return true;
    }
    return false;
}
