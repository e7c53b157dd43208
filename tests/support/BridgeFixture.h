#pragma once

#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QVariant>

class QObject;
class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

// A real page with a real web channel publishing one object as "shellBridge", for
// tests that call the bridge the way the web UI does. The view is shown offscreen.
class BridgeFixture
{
public:
    explicit BridgeFixture(QObject *bridge);
    ~BridgeFixture();

    QWebEnginePage *page() const { return m_page; }
    QWebEngineView *view() const { return m_view; }

    // Loads url and connects the page to the channel (window.shellBridge).
    bool open(const QUrl &url);
    // Calls shellBridge.<method>(args...) from the page and returns its result.
    QVariant call(const QString &method, const QVariantList &args = {}, int timeoutMs = 30000);
    // Runs a script in the page; promises are awaited.
    QVariant eval(const QString &script, int timeoutMs = 30000);

private:
    QWebEngineProfile *m_profile = nullptr;
    QWebEngineView *m_view = nullptr;
    QWebEnginePage *m_page = nullptr;
    QWebChannel *m_channel = nullptr;
};
