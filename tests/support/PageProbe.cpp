/*
 * Drives a web page from a test by starting asynchronous work and running the event loop until an
 * answer or the time-out comes. evaluate() parks a script's result in a numbered global of the
 * page and polls that global. waitForTrue() calls evaluate() over and over with a fresh global
 * each time.
 */
#include "tests/support/PageProbe.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include <memory>
#include <utility>

namespace PageProbe {

bool load(QWebEnginePage *page, const QUrl &url, int timeoutMs)
{
    // The spy has to exist before load() is called, or an early signal would be missed.
    QSignalSpy finished(page, &QWebEnginePage::loadFinished);
    page->load(url);
    if (!finished.wait(timeoutMs))
        return false;
    return finished.constLast().value(0).toBool();
}

bool waitForLoad(QWebEnginePage *page, int timeoutMs)
{
    QSignalSpy finished(page, &QWebEnginePage::loadFinished);
    return finished.wait(timeoutMs);
}

QVariant evaluate(QWebEnginePage *page, const QString &script, int timeoutMs)
{
    // Results of promises are collected through a global slot, since runJavaScript
    // hands back only synchronous values.
    static int counter = 0;
    const QString slot = QStringLiteral("__probe%1").arg(++counter);
    // The script is placed in parentheses as one expression, so statements need a function around
    // them. Running it inside then() turns an exception into a rejection, which comes back as a
    // string starting with "error: ".
    const QString wrapped = QStringLiteral(
        "(function(){ window.%1 = {done:false};"
        " Promise.resolve().then(() => (%2)).then("
        "  v => { window.%1 = {done:true, value:v}; },"
        "  e => { window.%1 = {done:true, value:'error: ' + e}; });"
        " return true; })()").arg(slot, script);
    page->runJavaScript(wrapped);

    QElapsedTimer clock;
    clock.start();
    QPointer<QWebEnginePage> guard(page);
    while (clock.elapsed() < timeoutMs && guard) {
        // Shared, because a late answer may arrive after this poll gave up.
        auto answer = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
        page->runJavaScript(QStringLiteral("window.%1").arg(slot), [answer](const QVariant &v) {
            *answer = {true, v};
        });
        QElapsedTimer wait;
        wait.start();
        // One poll waits at most 2 s for its answer and is then repeated. The guard ends both
        // loops if the page is destroyed while events run.
        while (!answer->first && wait.elapsed() < 2000 && guard)
            QTest::qWait(5);
        const QVariantMap map = answer->second.toMap();
        if (map.value(QStringLiteral("done")).toBool())
            return map.value(QStringLiteral("value"));
        QTest::qWait(10);
    }
    return {};
}

bool waitForTrue(QWebEnginePage *page, const QString &expression, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (evaluate(page, QStringLiteral("!!(%1)").arg(expression), 2000).toBool())
            return true;
        QTest::qWait(20);
    }
    return false;
}

} // namespace PageProbe
