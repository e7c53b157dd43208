#pragma once

#include "tests/layout/LayoutClient.h"

#include <QPointer>

// Calls the bridge through its meta-object, by method name, as the web channel
// does; used where no web engine is built (the sanitizer build).
class DirectLayoutClient : public LayoutClient
{
public:
    explicit DirectLayoutClient(ShellBridge *bridge);
    ~DirectLayoutClient() override;

    bool isReady() const override { return true; }
    QVariant call(const QString &method, const QVariantList &args = {}) override;
    QList<QVariantList> events() override;

private:
    QPointer<ShellBridge> m_bridge;
    QList<QVariantList> m_events;
    QMetaObject::Connection m_stage;
    QMetaObject::Connection m_finished;
};
