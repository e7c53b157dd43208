#include "tests/exchange/BridgeCaller.h"

#include "bridge/ShellBridge.h"
#include "tests/support/DirectBridgeCall.h"

#include <QCoreApplication>
#include <QPointer>

struct BridgeCaller::Private
{
    QPointer<ShellBridge> bridge;
};

BridgeCaller::BridgeCaller(ShellBridge *bridge)
    : d(std::make_unique<Private>())
{
    d->bridge = bridge;
}

BridgeCaller::~BridgeCaller() = default;

bool BridgeCaller::open(const QUrl &pageUrl)
{
    if (!d->bridge)
        return false;
    d->bridge->setWebUiUrl(pageUrl.toString());
    d->bridge->setPageUrlSource([pageUrl] { return pageUrl; });
    return true;
}

// Each call of the page arrives from the event loop, after what was posted before it.
QVariant BridgeCaller::call(const QString &method, const QVariantList &args)
{
    QCoreApplication::processEvents();
    QVariant result;
    return callBridgeDirectly(d->bridge, method, args, &result) ? result : QVariant();
}

// A burst sent at once arrives without the event loop turning in between.
QVariantList BridgeCaller::callBurst(const QString &method, int count)
{
    QCoreApplication::processEvents();
    QVariantList results;
    for (int i = 0; i < count; ++i) {
        QVariant result;
        results << (callBridgeDirectly(d->bridge, method, {}, &result) ? result : QVariant());
    }
    return results;
}

bool BridgeCaller::callVoid(const QString &method, const QVariantList &args)
{
    QCoreApplication::processEvents();
    return callBridgeDirectly(d->bridge, method, args);
}
