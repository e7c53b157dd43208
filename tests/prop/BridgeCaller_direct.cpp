/*
 * Drives a ShellBridge within the same process: calls go straight to callBridgeDirectly() with the
 * held bridge, and a failed one comes back as an invalid QVariant or as false.
 */
#include "BridgeCaller.h"

#include "DirectBridgeCall.h"
#include "ShellBridge.h"

#include <QPointer>

struct BridgeCaller::Private
{
    // QPointer turns null when the bridge is destroyed, so open() then returns false instead of
    // using a dead object.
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

QVariant BridgeCaller::call(const QString &method, const QVariantList &args)
{
    QVariant result;
    return callBridgeDirectly(d->bridge, method, args, &result) ? result : QVariant();
}

bool BridgeCaller::callVoid(const QString &method, const QVariantList &args)
{
    return callBridgeDirectly(d->bridge, method, args);
}
