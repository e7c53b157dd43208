#pragma once

#include "bridge/BridgeTimings.h"
#include "tests/support/VendorService.h"

#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>

#include <memory>

class BridgeCaller;
class ShellBridge;

// A bridge in a bare main window, called from a blank page of the web UI
// (/client/blank.html) that the local vendor service serves from a temporary root.
// A test class holds one for all its cases.
class BlankPageBridge
{
public:
    BlankPageBridge();
    ~BlankPageBridge();

    // The root with its page, and the service started on it.
    bool serve();
    // The window with its bridge, and the caller connected from the page.
    bool open(const BridgeTimings &timings = {});
    // The caller, then the window with its bridge.
    void close();

    VendorService &service() { return m_service; }
    const VendorService &service() const { return m_service; }
    QUrl pageUrl() const { return m_pageUrl; }
    ShellBridge *bridge() const { return m_bridge; }
    BridgeCaller &caller() const { return *m_caller; }

private:
    VendorService m_service;
    QTemporaryDir m_siteRoot;
    QUrl m_pageUrl;
    std::unique_ptr<QWidget> m_window;
    ShellBridge *m_bridge = nullptr;
    std::unique_ptr<BridgeCaller> m_caller;
};
