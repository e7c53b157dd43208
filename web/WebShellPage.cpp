#include "web/WebShellPage.h"

#include "bridge/ExternalOpener.h"
#include "bridge/WebUiOrigin.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "web/CustomScheme.h"
#include "web/ExternalProxyPage.h"

namespace {

// Schemes the engine itself loads. For any other scheme an accepted navigation would
// be handed to the operating system's handler by the engine, past the opener's check.
bool isEngineScheme(const QString &scheme)
{
    const QString lower = scheme.toLower();
    return isWebScheme(lower) || lower == QLatin1String("about") || lower == QLatin1String("data")
        || lower == QLatin1String("blob");
}

} // namespace

WebShellPage::WebShellPage(QWebEngineProfile *profile, QObject *parent, const QString &baseUrl,
                           const ConsoleLog::Limits &consoleLimits)
    : QWebEnginePage(profile, parent)
    , m_baseUrl(baseUrl)
    , m_console(new ConsoleLog(consoleLimits, this))
{
}

QWebEnginePage *WebShellPage::createWindow(WebWindowType type)
{
    appendShellLog(QStringLiteral("[createWindow] wt=%1").arg(int(type)));
    return new ExternalProxyPage(profile(), this);
}

void WebShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message,
                                            int lineNumber, const QString &sourceId)
{
    m_console->write(message, sourceId, lineNumber);
}

bool WebShellPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const QString text = url.isValid() ? url.toString() : originalAddressText(url);
    appendShellLog(QStringLiteral("[nav] %1 type=%2 main=%3")
                       .arg(logAddress(text), QString::number(int(type)), QString::number(isMainFrame ? 1 : 0)));
    if (handleCustomScheme(url, false))
        return false;
    const bool web = isEngineScheme(url.scheme());
    if (!isMainFrame)
        return web;
    if (!belongsToWebUi(url.toString(), m_baseUrl) && type != NavigationTypeRedirect) {
        openInSystemBrowser(url);
        return false;
    }
    // Server redirects of the main frame are followed wherever they lead.
    return web;
}
