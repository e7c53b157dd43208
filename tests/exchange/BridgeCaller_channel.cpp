/*
 * Runs bridge calls as JavaScript in a real page: open() gives the bridge its page URL and source
 * before loading, then the call methods go through the fixture.
 */
#include "tests/exchange/BridgeCaller.h"

#include "bridge/ShellBridge.h"
#include "tests/support/BridgeFixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QWebEnginePage>

struct BridgeCaller::Private
{
    explicit Private(ShellBridge *bridge)
        : bridge(bridge)
        , fixture(bridge)
    {
    }

    QPointer<ShellBridge> bridge;
    BridgeFixture fixture;
};

BridgeCaller::BridgeCaller(ShellBridge *bridge)
    : d(std::make_unique<Private>(bridge))
{
}

BridgeCaller::~BridgeCaller() = default;

bool BridgeCaller::open(const QUrl &pageUrl)
{
    if (!d->bridge)
        return false;
    QWebEnginePage *page = d->fixture.page();
    d->bridge->setWebUiUrl(pageUrl.toString());
    // The bridge may outlive the page; the weak pointer then yields an empty URL.
    d->bridge->setPageUrlSource([page = QPointer<QWebEnginePage>(page)] { return page ? page->url() : QUrl(); });
    return d->fixture.open(pageUrl);
}

QVariant BridgeCaller::call(const QString &method, const QVariantList &args)
{
    return d->fixture.call(method, args);
}

QVariantList BridgeCaller::callBurst(const QString &method, int count)
{
    // With count 3, three promises start together, and Promise.all keeps their results in call
    // order.
    return d->fixture
        .eval(QStringLiteral("Promise.all(Array.from({length: %2}, () => new Promise(r => shellBridge.%1(r))))")
                  .arg(method)
                  .arg(count))
        .toList();
}

bool BridgeCaller::callVoid(const QString &method, const QVariantList &args)
{
    // As a JSON array, {"a", 2} spreads into "a",2 before the callback. The two-argument arg()
    // below substitutes in one pass, so a %1 inside the JSON survives.
    const QByteArray json = QJsonDocument(QJsonArray::fromVariantList(args)).toJson(QJsonDocument::Compact);
    return d->fixture
        .eval(QStringLiteral("new Promise(r => shellBridge.%1(...%2, () => r(true)))")
                  .arg(method, QString::fromUtf8(json)))
        .toBool();
}
