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

// Waits until the view has a widget to click on (it appears with the first paint).
bool waitForInput(QWebEngineView *view);

// Centre of the element with this id in the view's coordinates; (-1,-1) if absent.
QPoint elementCentre(QWebEngineView *view, const QString &id);

// A real mouse click at the element's centre (left or right button).
bool clickElement(QWebEngineView *view, const QString &id, Qt::MouseButton button = Qt::LeftButton);

// Clicks until the page confirms it (expression becomes truthy). The engine drops
// clicks on a frame that has only just appeared, for about half a second.
bool clickUntil(QWebEngineView *view, const QString &id, const QString &expression);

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
