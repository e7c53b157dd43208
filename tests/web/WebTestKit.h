#pragma once

#include "web/ConsoleLog.h"

#include <QPoint>
#include <QString>
#include <QUrl>
#include <QVariant>

class QWebEngineView;
class WebShellWindow;

// Helpers for driving the real main window: real clicks, the real channel.
namespace WebTestKit {

// Points the window at webUiUrl (through the window's own address variable), builds
// it, shows it; the caller owns it.
WebShellWindow *openWindow(const QString &webUiUrl, const ConsoleLog::Limits &consoleLimits = ConsoleLog::Limits());

// Waits until the view has its input widget and its page has loaded and drawn a frame.
bool waitForDrawn(QWebEngineView *view);
// Waits, beyond that, until a click at a point of the view reaches the page: the
// engine drops clicks that come before a page or a frame that has just appeared
// takes input. The click that shows it is swallowed by the page unseen.
bool waitForInput(QWebEngineView *view, const QPoint &at);

// Centre of the element with this id in the view's coordinates; (-1,-1) if absent.
QPoint elementCentre(QWebEngineView *view, const QString &id);

// A real mouse click at a point of the view, once the page takes input there.
bool clickAt(QWebEngineView *view, const QPoint &at, Qt::MouseButton button = Qt::LeftButton);
// The same at the element's centre (left or right button).
bool clickElement(QWebEngineView *view, const QString &id, Qt::MouseButton button = Qt::LeftButton);

// Connects the page to the shell's channel; then calls shellBridge.<method>(args).
bool connectBridge(QWebEngineView *view);
QVariant callBridge(QWebEngineView *view, const QString &method, const QVariantList &args = {});

// After a window is gone the engine still writes its profile files from other threads
// for a moment; waits until the folder has been quiet for a while, so that the test's
// temporary home can be removed whole.
void waitForQuietFolder(const QString &folder);

// An http address on 127.0.0.1 where nothing listens.
QString closedPortUrl(const QString &path);

} // namespace WebTestKit
