#pragma once

#include <QUrl>
#include <QVariant>

class QWebEnginePage;

// Small helpers for tests that drive a real web page.
namespace PageProbe {

// Loads url into the page and waits for the load to end; true on success.
bool load(QWebEnginePage *page, const QUrl &url, int timeoutMs = 20000);

// Waits until the page's load has ended (success or not) within the time-out.
bool waitForLoad(QWebEnginePage *page, int timeoutMs = 20000);

// Runs JavaScript in the page's main world and waits for its result.
// A script returning a Promise is awaited. An invalid QVariant means time-out.
QVariant evaluate(QWebEnginePage *page, const QString &script, int timeoutMs = 10000);

// Polls a JavaScript expression until it is truthy; true when it became so in time.
bool waitForTrue(QWebEnginePage *page, const QString &expression, int timeoutMs = 10000);

} // namespace PageProbe
