/*
 * Passes web addresses to the system's browser and, a short delay later, raises the window that
 * seems to have taken them. An address must have a web scheme and then get a place within the
 * hand-over limit, which is counted in one history for the whole process. The window is found by
 * comparing the browser windows listed before the opening with those after the delay. The history
 * has no lock, so the calls belong on one thread.
 */
#include "bridge/ExternalOpener.h"

#include "core/LogText.h"
#include "core/MonotonicClock.h"
#include "core/ShellLog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>

#include <deque>

namespace {

// The moments of the latest hand-overs, oldest first, on a monotonic clock.
struct HandOverHistory
{
    BrowserHandOverLimit limit;
    std::deque<qint64> times;

    // Without a clock of its own the limit runs on the system's monotonic one. A clock given by
    // pointer must stay valid while the limit is in force.
    qint64 nowMs() const { return (limit.clock ? *limit.clock : MonotonicClock::system()).nowMs(); }
};

HandOverHistory &handOverHistory()
{
    static HandOverHistory history;
    return history;
}

// True (and counted) when one more hand-over stays within the limit.
bool admitHandOver()
{
    HandOverHistory &history = handOverHistory();
    const qint64 now = history.nowMs();
    // The window slides. With 3 hand-overs allowed in 1000 ms and earlier ones at 0, 400 and 900,
    // a request at 999 is refused; at 1000 the first has expired and the request is admitted.
    // Refused requests are not recorded, so repeating them does not prolong the wait.
    while (!history.times.empty() && now - history.times.front() >= history.limit.windowMs)
        history.times.pop_front();
    if (int(history.times.size()) >= history.limit.maxHandOvers)
        return false;
    history.times.push_back(now);
    return true;
}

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
    // A target of 0 in the log means that no window was raised.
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
            // Handle and title must both match, because a page opened in an existing window may
            // change only its title. If several windows changed, the first in the order of `after`
            // is returned.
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

void setBrowserHandOverLimit(const BrowserHandOverLimit &limit)
{
    HandOverHistory &history = handOverHistory();
    history.limit = limit;
    // Times taken from the former clock cannot be compared with those of a new one, so counting
    // starts afresh.
    history.times.clear();
}

// Returning true uses up one place in the limit, so call it once for each address about to be
// opened.
bool takeBrowserHandOver(const QUrl &url)
{
    if (admitHandOver())
        return true;
    const BrowserHandOverLimit &limit = handOverHistory().limit;
    appendShellLog(QStringLiteral("[openExternal] dropped, over %1 in %2 ms: url=%3")
                       .arg(QString::number(limit.maxHandOvers), QString::number(limit.windowMs), logAddress(url)));
    return false;
}

bool isWebScheme(const QString &scheme)
{
    return scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) == 0
        || scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

void openInSystemBrowser(const QUrl &url)
{
    const QString address = logAddress(url);
    const QString scheme = url.scheme().toLower();
    // Checked before the limit, so a blocked address uses up no place in it.
    if (!isWebScheme(scheme)) {
        appendShellLog(QStringLiteral("[openExternal] url=%1").arg(address));
        appendShellLog(QStringLiteral("[openExternal] blocked scheme=%1").arg(logText(scheme)));
        return;
    }
    if (!takeBrowserHandOver(url))
        return;
    appendShellLog(QStringLiteral("[openExternal] url=%1").arg(address));
    // Has to be listed before openUrl, or a window changed by the opening could already be in it
    // and would pass as known.
    const std::vector<platform::BrowserWindow> before = platform::listBrowserWindows();
    platform::allowAnyProcessForeground();
    const bool ok = QDesktopServices::openUrl(url);
    // The result is only logged: the raise below is scheduled even when ok is 0.
    appendShellLog(QStringLiteral("[openExternal] openUrl ok=%1, before=%2win")
                       .arg(ok ? 1 : 0)
                       .arg(before.size()));
    // The raise belongs to no window or page: whoever asked may be gone by then.
    QTimer::singleShot(kBrowserRaiseDelayMs, QCoreApplication::instance(),
                       [before] { raiseChangedBrowserWindow(before); });
}
