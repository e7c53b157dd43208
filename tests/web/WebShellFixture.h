#pragma once

#include "tests/support/TestHome.h"
#include "tests/support/UrlCatcher.h"
#include "tests/support/VendorService.h"

#include <QString>
#include <QStringList>

#include <memory>

class WebShellWindow;

// The world of the main-window tests. A test class holds one and calls it from its
// own slots: start() from initTestCase, beginCase() from init, endCase() from cleanup.
class WebShellFixture
{
public:
    WebShellFixture();
    ~WebShellFixture();

    // The application's names, and the vendor service over tests/web/site.
    bool start();
    // A fresh home with its application-data folder, the service's faults and records
    // cleared, and a catcher for the addresses handed to the system.
    bool beginCase(const QStringList &schemes = {QStringLiteral("http"), QStringLiteral("https"),
                                                 QStringLiteral("mailto")});
    // Closes the window and the catcher, and removes the home once the engine has
    // stopped writing into it. Whatever watches the window goes before this.
    void endCase();

    // Opens the main window on a page of the service and waits until it is loaded
    // and takes input. The window is kept even when it does not get there.
    bool openOn(const QString &path);

    VendorService &service() { return m_service; }
    std::unique_ptr<TestHome> &home() { return m_home; }
    std::unique_ptr<UrlCatcher> &catcher() { return m_catcher; }
    std::unique_ptr<WebShellWindow> &window() { return m_window; }

private:
    VendorService m_service;
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<UrlCatcher> m_catcher;
    std::unique_ptr<WebShellWindow> m_window;
};
