#pragma once

#include <QUrl>
#include <QVariant>

#include <memory>

class ShellBridge;

// Calls a ShellBridge the way the web UI does. With the web engine: from a real page
// through the real web channel. Without it (the sanitizer build): through the same
// invokable methods, by name, that the channel would call.
class BridgeCaller
{
public:
    explicit BridgeCaller(ShellBridge *bridge);
    ~BridgeCaller();

    // Shows pageUrl as the web UI and connects to the bridge.
    bool open(const QUrl &pageUrl);
    // The method's result; an invalid value when the call did not come back.
    QVariant call(const QString &method, const QVariantList &args = {});
    // count calls of the method sent at once, without waiting for one another; their
    // results in order. Without a page: one after the other, each as soon as the
    // previous has returned, which is how the web engine delivers such a burst.
    QVariantList callBurst(const QString &method, int count);
    // For methods without a result: true once the call came back.
    bool callVoid(const QString &method, const QVariantList &args = {});

private:
    struct Private;
    std::unique_ptr<Private> d;
};
