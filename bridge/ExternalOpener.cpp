#include "ExternalOpener.h"

#include "ShellLog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>

namespace {

void raiseChangedBrowserWindow(const std::vector<platform::BrowserWindow> &before)
{
    const std::vector<platform::BrowserWindow> after = platform::listBrowserWindows();
    std::uintptr_t target = changedBrowserWindow(before, after);
    if (target == 0) {
        // Nothing visibly changed (the title may not have loaded yet): the topmost
        // browser window is the best guess.
        const std::vector<platform::BrowserWindow> now = platform::listBrowserWindows();
        if (!now.empty())
            target = now.front().handle;
    }
    appendShellLog(QStringLiteral("[raise] after=%1win target=%2")
                       .arg(after.size())
                       .arg(static_cast<quint64>(target)));
    if (target != 0)
        platform::raiseWindow(target);
}

} // namespace

std::uintptr_t changedBrowserWindow(const std::vector<platform::BrowserWindow> &before,
                                    const std::vector<platform::BrowserWindow> &after)
{
    for (const platform::BrowserWindow &candidate : after) {
        bool known = false;
        for (const platform::BrowserWindow &old : before) {
            if (old.handle == candidate.handle && old.title == candidate.title) {
                known = true;
                break;
            }
        }
        if (!known)
            return candidate.handle;
    }
    return 0;
}

void openInSystemBrowser(const QUrl &url)
{
    appendShellLog(QStringLiteral("[openExternal] url=%1").arg(url.toString()));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        appendShellLog(QStringLiteral("[openExternal] blocked scheme=%1").arg(scheme));
        return;
    }
    const std::vector<platform::BrowserWindow> before = platform::listBrowserWindows();
    platform::allowAnyProcessForeground();
    const bool ok = QDesktopServices::openUrl(url);
    appendShellLog(QStringLiteral("[openExternal] openUrl ok=%1, before=%2win")
                       .arg(ok ? 1 : 0)
                       .arg(before.size()));
    // The raise belongs to no window or page: whoever asked may be gone by then.
    QTimer::singleShot(kBrowserRaiseDelayMs, QCoreApplication::instance(),
                       [before] { raiseChangedBrowserWindow(before); });
}
