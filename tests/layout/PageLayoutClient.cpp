/*
 * Runs layout calls through a web page, so they cross the same channel a web UI uses. The
 * constructor starts or reuses one server, opens a page on it and has that page store both bridge
 * signals in an array. Calls then go out through the fixture, and events() reads the array back. A
 * failed step leaves isReady() false, so check it first.
 */
#include "tests/layout/PageLayoutClient.h"

#include "bridge/ShellBridge.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/VendorService.h"

#include <QCoreApplication>
#include <QWebEnginePage>

namespace {

// One server for the whole test program, ended with the application.
VendorService *pageServer()
{
    static VendorService *server = nullptr;
    if (!server) {
        // Created on first use, so the application object must already exist. After a failed start
        // the pointer stays set, so later calls do not start it again and go by isRunning().
        server = new VendorService(QCoreApplication::instance());
        if (!server->start())
            return nullptr;
    }
    return server->isRunning() ? server : nullptr;
}

} // namespace

std::unique_ptr<LayoutClient> makeLayoutClient(ShellBridge *bridge)
{
    return std::make_unique<PageLayoutClient>(bridge);
}

PageLayoutClient::PageLayoutClient(ShellBridge *bridge)
    : m_fixture(std::make_unique<BridgeFixture>(bridge))
{
    VendorService *server = pageServer();
    if (!server)
        return;
    QWebEnginePage *page = m_fixture->page();
    bridge->setWebUiUrl(server->baseUrl() + QLatin1Char('/'));
    bridge->setPageUrlSource([page] { return page->url(); });
    if (!m_fixture->open(server->url(QStringLiteral("/echo-page?title=prep"))))
        return;
    // Connected only once the page is open, so earlier signals are not recorded. Readiness needs
    // the script's final true.
    m_ready = m_fixture
                  ->eval(QStringLiteral(
                      "(() => { window.prepEvents = [];"
                      " shellBridge.prepStage.connect((id, s, e) => prepEvents.push(['stage', id, s, e]));"
                      " shellBridge.prepFinished.connect((id, ok, err) => prepEvents.push(['finished', id, ok, err]));"
                      " return true; })()"))
                  .toBool();
}

PageLayoutClient::~PageLayoutClient() = default;

QVariant PageLayoutClient::call(const QString &method, const QVariantList &args)
{
    return m_fixture->call(method, args);
}

QList<QVariantList> PageLayoutClient::events()
{
    // Each entry is one signal in arrival order, kind first: ['finished', id, ok, err] has ok at
    // index 2.
    QList<QVariantList> list;
    const QVariantList raw = m_fixture->eval(QStringLiteral("window.prepEvents")).toList();
    for (const QVariant &event : raw)
        list << event.toList();
    return list;
}
