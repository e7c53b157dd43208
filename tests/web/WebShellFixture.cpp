/*
 * Holds what a main-window test runs on: a service started once for the test class, and a home
 * folder, address catcher and window that belong to one case, made by beginCase() and openOn() and
 * dropped by endCase().
 */
#include "tests/web/WebShellFixture.h"

#include "bridge/ExternalOpener.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TestApp.h"
#include "tests/web/WebTestKit.h"
#include "web/EditableContextMenuView.h"
#include "web/WebShellWindow.h"

#include <QSignalSpy>

WebShellFixture::WebShellFixture() = default;
WebShellFixture::~WebShellFixture() = default;

bool WebShellFixture::start()
{
    setOrvexAppNames();
    return m_service.start(sourceTreePath(QStringLiteral("tests/web/site")));
}

bool WebShellFixture::beginCase(const QStringList &schemes)
{
    m_home = std::make_unique<TestHome>();
    if (!m_home->isValid()) {
        qWarning("no temporary home");
        return false;
    }
    m_home->makeAppDataFolder();
    if (!m_service.reset()) {
        qWarning("the vendor service did not reset");
        return false;
    }
    m_catcher = std::make_unique<UrlCatcher>(schemes);
    // Hand-overs to the browser are limited per process; each case starts afresh.
    setBrowserHandOverLimit(BrowserHandOverLimit());
    return true;
}

void WebShellFixture::endCase()
{
    // The window goes before the home because its engine writes there; the wait below ends after
    // five unchanged looks in a row, 50 ms apart, or after 60 looks at the latest.
    m_window.reset();
    m_catcher.reset();
    WebTestKit::waitForQuietFolder(m_home->path());
    m_home.reset();
}

bool WebShellFixture::openOn(const QString &path)
{
    m_window.reset(WebTestKit::openWindow(m_service.url(path).toString()));
    if (!m_window)
        return false;
    QSignalSpy ready(m_window.get(), &WebShellWindow::pageReady);
    // Up to 20 s for the signal, then up to 30 s more for a drawn frame.
    return ready.wait(20000) && WebTestKit::waitForDrawn(m_window->view());
}
