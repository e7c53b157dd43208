/*
 * Serves a blank page from a temporary root and connects a ShellBridge in a bare window to it.
 * serve() must succeed before open(), which loads the URL stored there; close() undoes open() but
 * leaves the service and page in place.
 */
#include "tests/exchange/BlankPageBridge.h"

#include "bridge/ShellBridge.h"
#include "tests/exchange/BridgeCaller.h"
#include "tests/support/TestFiles.h"
#include "web/BridgeWindow.h"

#include <QDir>

BlankPageBridge::BlankPageBridge() = default;

// Defined here because unique_ptr needs the complete BridgeCaller to delete it.
BlankPageBridge::~BlankPageBridge()
{
    close();
}

bool BlankPageBridge::serve()
{
    if (!m_siteRoot.isValid()) {
        qWarning("no temporary site root: %s", qPrintable(m_siteRoot.errorString()));
        return false;
    }
    if (!QDir().mkpath(m_siteRoot.path() + QStringLiteral("/client"))
        || !writeFile(m_siteRoot.path() + QStringLiteral("/client/blank.html"),
                      "<!DOCTYPE html><meta charset=\"utf-8\"><title>blank</title>")) {
        qWarning("the blank page could not be written");
        return false;
    }
    if (!m_service.start(m_siteRoot.path()))
        return false;
    m_pageUrl = m_service.url(QStringLiteral("/client/blank.html"));
    return true;
}

bool BlankPageBridge::open(const BridgeTimings &timings)
{
    m_window = std::make_unique<QWidget>();
    m_bridge = new ShellBridge(m_window.get(), timings);
    attachBridgeWindow(m_bridge, m_window.get());
    m_caller = std::make_unique<BridgeCaller>(m_bridge);
    return m_caller->open(m_pageUrl);
}

void BlankPageBridge::close()
{
    m_caller.reset();
    m_window.reset();
    // The bridge went with its window, so this raw pointer would dangle.
    m_bridge = nullptr;
}
