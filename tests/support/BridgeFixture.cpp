/*
 * Puts one page in a profile of its own, publishes the given object on its web channel and turns
 * page scripts into return values. open() has to succeed before call(), as it sets the shellBridge
 * that call() uses.
 */
#include "tests/support/BridgeFixture.h"

#include "tests/support/PageProbe.h"
#include "web/ChannelScript.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

BridgeFixture::BridgeFixture(QObject *bridge)
    : m_profile(new QWebEngineProfile())
    , m_view(new QWebEngineView())
{
    // Added before the page exists, so it is in place for the first load.
    addChannelScript(m_profile);
    m_page = new QWebEnginePage(m_profile, m_view);
    m_channel = new QWebChannel(m_page);
    m_channel->registerObject(QStringLiteral("shellBridge"), bridge);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    m_view->setPage(m_page);
    m_view->resize(1024, 768);
    m_view->show();
}

BridgeFixture::~BridgeFixture()
{
    // The page must go before its profile.
    delete m_view;
    delete m_profile;
}

bool BridgeFixture::open(const QUrl &url)
{
    if (!PageProbe::load(m_page, url))
        return false;
    return eval(QStringLiteral(
                    "new Promise(r => new QWebChannel(qt.webChannelTransport, ch => {"
                    " window.shellBridge = ch.objects.shellBridge; r(true); }))"))
        .toBool();
}

QVariant BridgeFixture::call(const QString &method, const QVariantList &args, int timeoutMs)
{
    // The arguments become a JSON array spread into the call: 1 and "a" give (...[1,"a"], r),
    // where r receives the result and resolves the promise.
    const QByteArray json = QJsonDocument(QJsonArray::fromVariantList(args)).toJson(QJsonDocument::Compact);
    const QString script = QStringLiteral("new Promise(r => shellBridge.%1(...%2, r))")
                               .arg(method, QString::fromUtf8(json));
    return eval(script, timeoutMs);
}

QVariant BridgeFixture::eval(const QString &script, int timeoutMs)
{
    return PageProbe::evaluate(m_page, script, timeoutMs);
}
