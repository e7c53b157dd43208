/*
 * Hooks into the bridge's two job signals and queues each emission as a flat list, while calls go
 * straight to the bridge by method name. Queue and connections live as long as the client, and the
 * base class filters the queue by kind and job id.
 */
#include "tests/layout/DirectLayoutClient.h"

#include "bridge/ShellBridge.h"
#include "tests/support/DirectBridgeCall.h"

std::unique_ptr<LayoutClient> makeLayoutClient(ShellBridge *bridge)
{
    return std::make_unique<DirectLayoutClient>(bridge);
}

DirectLayoutClient::DirectLayoutClient(ShellBridge *bridge)
    : m_bridge(bridge)
{
    // The context object is the bridge, not this client, so the client's end does not drop the
    // connection: the destructor has to, or a later signal would write into a dead m_events.
    m_stage = QObject::connect(bridge, &ShellBridge::prepStage, bridge,
                               [this](const QString &id, const QString &stage, const QString &extra) {
                                   m_events << QVariantList{QStringLiteral("stage"), id, stage, extra};
                               });
    m_finished = QObject::connect(bridge, &ShellBridge::prepFinished, bridge,
                                  [this](const QString &id, bool ok, const QString &error) {
                                      m_events << QVariantList{QStringLiteral("finished"), id, ok, error};
                                  });
}

DirectLayoutClient::~DirectLayoutClient()
{
    QObject::disconnect(m_stage);
    QObject::disconnect(m_finished);
}

QVariant DirectLayoutClient::call(const QString &method, const QVariantList &args)
{
    // A failed call gives an invalid QVariant, which callers read as an empty string or false.
    QVariant result;
    return callBridgeDirectly(m_bridge, method, args, &result) ? result : QVariant();
}

QList<QVariantList> DirectLayoutClient::events()
{
    return m_events;
}
