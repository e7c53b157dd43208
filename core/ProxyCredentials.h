#pragma once

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;

// The proxy credentials of this run, kept in memory only and shared by the page and every
// native request. Nothing here waits for the user: a challenge with nothing to answer it
// fails its request at once (a transient network fault to its caller) and asks, once per
// proxy, for a prompt through credentialsNeeded.
class ProxyCredentials : public QObject
{
    Q_OBJECT

public:
    enum class Answer { Filled, Pending, Refused };

    explicit ProxyCredentials(QObject *parent = nullptr);

    // The store every manager and the page of this process share.
    static ProxyCredentials &session();

    // Connects the manager's proxy challenges to the session store.
    static void attach(QNetworkAccessManager *manager);

    // The name a proxy is known by ("host:port", or the host alone where the port is
    // not told, as the web engine does).
    static QString proxyName(const QString &host, int port = -1);

    // Fills the authenticator from the store. Credentials the proxy is asked with a
    // second time (the authenticator already holds them) were refused: they are dropped
    // and the user asked again.
    // Native requests let the platform sign in by itself first where it can (Windows,
    // NTLM/Negotiate); the web engine has done so before it asks.
    enum class Caller { Native, Page };
    Answer answer(const QString &proxy, QAuthenticator *authenticator, Caller caller = Caller::Native);

    // The proxy turned down credentials it was given outside the authenticator's memory
    // (the web engine asks with a fresh one each time).
    void rejected(const QString &proxy);

    void supply(const QString &proxy, const QString &user, const QString &password);
    void refuse(const QString &proxy);
    // The user asked to try again: proxies whose sign-in was cancelled may ask once more.
    void reopenRefused();

    // Proxies waiting for the user, in the order they asked.
    QStringList waiting() const;
    bool isRefused(const QString &proxy) const;

Q_SIGNALS:
    // Queued to the store's thread; wrongBefore is true when earlier credentials failed.
    void credentialsNeeded(const QString &proxy, bool wrongBefore);
    void answered(const QString &proxy, bool given);

private:
    struct Entry
    {
        enum class State { Waiting, Integrated, Given, Refused } state = State::Waiting;
        QString user;
        QString password;
        bool wrongBefore = false;
    };

    void askLocked(const QString &proxy, Entry &entry, bool wrongBefore);
        // True where the platform answers this challenge with the signed-in user's own
    // credentials when the authenticator is left empty.
    static bool platformSignsIn(const QAuthenticator *authenticator);

    mutable QMutex m_mutex;
    QHash<QString, Entry> m_entries;
    QStringList m_order;
};
