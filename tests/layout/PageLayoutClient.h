#pragma once

#include "tests/layout/LayoutClient.h"

#include <memory>

class BridgeFixture;

// Drives the bridge from a real page served by the local vendor service, over a
// real web channel; the page records the signals it receives.
class PageLayoutClient : public LayoutClient
{
public:
    explicit PageLayoutClient(ShellBridge *bridge);
    ~PageLayoutClient() override;

    bool isReady() const override { return m_ready; }
    QVariant call(const QString &method, const QVariantList &args = {}) override;
    QList<QVariantList> events() override;

private:
    std::unique_ptr<BridgeFixture> m_fixture;
    bool m_ready = false;
};
