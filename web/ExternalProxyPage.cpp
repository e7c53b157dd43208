#include "web/ExternalProxyPage.h"

#include "bridge/ExternalOpener.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "web/CustomScheme.h"

ExternalProxyPage::ExternalProxyPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
}

bool ExternalProxyPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const QString text = url.isValid() ? url.toString() : originalAddressText(url);
    // One arg() call: the address holds percent signs of its own.
    appendShellLog(QStringLiteral("[proxy-nav] %1 type=%2 main=%3")
                       .arg(logAddress(text), QString::number(int(type)), QString::number(isMainFrame ? 1 : 0)));
    if (!handleCustomScheme(url, true) && url.isValid() && !url.toString().startsWith(QLatin1String("about:")))
        openInSystemBrowser(url);
    // Not from inside the engine's call: the page goes on the next pass of the event loop.
    deleteLater();
    return false;
}
