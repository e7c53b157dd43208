#include "core/ProxyCredentials.h"

#include <QAuthenticator>
#include <QSignalSpy>
#include <QTest>

// A Basic challenge's realm, as a proxy that asks for a password names it.
static const QString kRealm = QStringLiteral("proxy");

// The session's proxy credentials without a network: what each challenge is answered
// with, and when the user is asked.
class TestProxyCredentials : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void asksOncePerProxy();
    void integratedSignInFirstWhereThePlatformHasOne();
    void refusedCredentialsAskAgain();
    void cancelStaysUntilRetry();
    void pageAndNativeNamesMeet();
};

void TestProxyCredentials::asksOncePerProxy()
{
    ProxyCredentials store;
    QSignalSpy needed(&store, &ProxyCredentials::credentialsNeeded);
    QAuthenticator first;
    first.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &first), ProxyCredentials::Answer::Pending);
    QAuthenticator second;
    second.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &second), ProxyCredentials::Answer::Pending);
    QVERIFY(first.user().isEmpty() && second.user().isEmpty());
    QTRY_COMPARE(needed.size(), 1);
    QCOMPARE(needed.first().at(1).toBool(), false);
    QCOMPARE(store.waiting(), QStringList{QStringLiteral("proxy:3128")});

    store.supply(QStringLiteral("proxy:3128"), QStringLiteral("user"), QStringLiteral("pw"));
    QVERIFY(store.waiting().isEmpty());
    QAuthenticator third;
    third.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &third), ProxyCredentials::Answer::Filled);
    QCOMPARE(third.user(), QStringLiteral("user"));
    QCOMPARE(third.password(), QStringLiteral("pw"));
    // Another proxy is asked for on its own.
    QAuthenticator other;
    other.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("other:8080"), &other), ProxyCredentials::Answer::Pending);
    QTRY_COMPARE(needed.size(), 2);
    QTest::qWait(20);
    QCOMPARE(needed.size(), 2);
}

// A challenge without a realm (NTLM, Negotiate) is first left to the platform's own
// sign-in where it has one (Windows); asked again, the user is asked. Elsewhere the
// user is asked at once.
void TestProxyCredentials::integratedSignInFirstWhereThePlatformHasOne()
{
    ProxyCredentials store;
    QSignalSpy needed(&store, &ProxyCredentials::credentialsNeeded);
    QAuthenticator challenge;
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &challenge), ProxyCredentials::Answer::Pending);
    QVERIFY(challenge.user().isEmpty());
#ifdef _WIN32
    QTest::qWait(20);
    QCOMPARE(needed.size(), 0);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &challenge), ProxyCredentials::Answer::Pending);
#endif
    QTRY_COMPARE(needed.size(), 1);
    QCOMPARE(store.waiting(), QStringList{QStringLiteral("proxy:3128")});
}

void TestProxyCredentials::refusedCredentialsAskAgain()
{
    ProxyCredentials store;
    QSignalSpy needed(&store, &ProxyCredentials::credentialsNeeded);
    store.supply(QStringLiteral("proxy:3128"), QStringLiteral("user"), QStringLiteral("wrong"));
    QAuthenticator challenge;
    challenge.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &challenge), ProxyCredentials::Answer::Filled);
    // Qt asks again with the authenticator that already holds them: refused.
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &challenge), ProxyCredentials::Answer::Pending);
    QTRY_COMPARE(needed.size(), 1);
    QCOMPARE(needed.first().at(1).toBool(), true);
    QAuthenticator fresh;
    fresh.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &fresh), ProxyCredentials::Answer::Pending);
    QVERIFY(fresh.user().isEmpty());

    // The page reports a refusal itself.
    store.supply(QStringLiteral("proxy:3128"), QStringLiteral("user"), QStringLiteral("right"));
    store.rejected(QStringLiteral("proxy"));
    QTRY_COMPARE(needed.size(), 2);
    QCOMPARE(store.waiting(), QStringList{QStringLiteral("proxy:3128")});
}

void TestProxyCredentials::cancelStaysUntilRetry()
{
    ProxyCredentials store;
    QSignalSpy needed(&store, &ProxyCredentials::credentialsNeeded);
    QAuthenticator challenge;
    challenge.setRealm(kRealm);
    store.answer(QStringLiteral("proxy:3128"), &challenge);
    store.refuse(QStringLiteral("proxy:3128"));
    QVERIFY(store.isRefused(QStringLiteral("proxy")));
    QAuthenticator again;
    again.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &again), ProxyCredentials::Answer::Refused);
    QTRY_COMPARE(needed.size(), 1);
    QTest::qWait(20);
    QCOMPARE(needed.size(), 1);
    store.reopenRefused();
    QCOMPARE(store.answer(QStringLiteral("proxy:3128"), &again), ProxyCredentials::Answer::Pending);
    QTRY_COMPARE(needed.size(), 2);
}

void TestProxyCredentials::pageAndNativeNamesMeet()
{
    // The engine names the proxy by host alone, Qt's network with the port.
    ProxyCredentials store;
    QAuthenticator page;
    page.setRealm(kRealm);
    QCOMPARE(store.answer(QStringLiteral("proxy"), &page, ProxyCredentials::Caller::Page),
             ProxyCredentials::Answer::Pending);
    store.supply(QStringLiteral("proxy"), QStringLiteral("user"), QStringLiteral("pw"));
    QAuthenticator native;
    native.setRealm(kRealm);
    QCOMPARE(store.answer(ProxyCredentials::proxyName(QStringLiteral("PROXY"), 3128), &native),
             ProxyCredentials::Answer::Filled);
    QCOMPARE(native.password(), QStringLiteral("pw"));
}

QTEST_GUILESS_MAIN(TestProxyCredentials)
#include "tst_proxycredentials.moc"
