/*
 * Drives the main window from outside: mouse events go to the view's focus proxy, and what is read
 * from the page comes through PageProbe::evaluate(). clickElement() builds on waitForInput() and
 * elementCentre(), and clickUntil() repeats it until the page shows an effect. callBridge() needs
 * connectBridge() to have run on the same page, because it uses the shellBridge global set there.
 */
#include "tests/web/WebTestKit.h"

#include "tests/support/PageProbe.h"
#include "web/WebShellWindow.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>
#include <QWebEngineView>

namespace WebTestKit {

WebShellWindow *openWindow(const QString &webUiUrl, const ConsoleLog::Limits &consoleLimits)
{
    // Set only while the constructor runs, so that the address does not reach a window built later
    // by other means.
    qputenv("VELMORA_WEB_URL", webUiUrl.toUtf8());
    auto *window = new WebShellWindow(nullptr, consoleLimits);
    qunsetenv("VELMORA_WEB_URL");
    window->show();
    if (!QTest::qWaitForWindowExposed(window)) {
        delete window;
        return nullptr;
    }
    return window;
}

bool waitForInput(QWebEngineView *view)
{
    return QTest::qWaitFor([view] { return view->focusProxy() != nullptr; }, 20000);
}

QPoint elementCentre(QWebEngineView *view, const QString &id)
{
    // Scrolling comes first because the rectangle is relative to the viewport: an element further
    // down would otherwise give a point outside the view.
    const QVariantList xy = PageProbe::evaluate(view->page(), QStringLiteral(
        "(function(){ var e = document.getElementById('%1'); if (!e) return [-1, -1];"
        " e.scrollIntoView({block: 'nearest'}); var r = e.getBoundingClientRect();"
        " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()").arg(id))
                                .toList();
    if (xy.size() != 2)
        return {-1, -1};
    return {xy[0].toInt(), xy[1].toInt()};
}

bool clickElement(QWebEngineView *view, const QString &id, Qt::MouseButton button)
{
    if (!waitForInput(view))
        return false;
    const QPoint centre = elementCentre(view, id);
    if (centre.x() < 0)
        return false;
    QTest::mouseClick(view->focusProxy(), button, {}, centre);
    return true;
}

bool clickUntil(QWebEngineView *view, const QString &id, const QString &expression)
{
    // Up to 40 waits of 250 ms, about ten seconds. The element may be clicked several times, so
    // repeated clicks must do no harm.
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!clickElement(view, id))
            return false;
        if (PageProbe::waitForTrue(view->page(), expression, 250))
            return true;
    }
    return false;
}

bool connectBridge(QWebEngineView *view)
{
    return PageProbe::evaluate(view->page(), QStringLiteral(
               "new Promise(r => new QWebChannel(qt.webChannelTransport, ch => {"
               " window.shellBridge = ch.objects.shellBridge; r(!!window.shellBridge); }))"))
        .toBool();
}

QVariant callBridge(QWebEngineView *view, const QString &method, const QVariantList &args)
{
    // A JSON array is also a JavaScript literal, so the arguments "a" and 1 become
    // shellBridge.method(...["a",1], r), where r resolves the promise with the reply.
    const QByteArray json = QJsonDocument(QJsonArray::fromVariantList(args)).toJson(QJsonDocument::Compact);
    return PageProbe::evaluate(view->page(), QStringLiteral("new Promise(r => shellBridge.%1(...%2, r))")
                                                 .arg(method, QString::fromUtf8(json)));
}

void waitForQuietFolder(const QString &folder)
{
    auto snapshot = [&folder] {
        QStringList entries;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            entries << it.filePath() + QLatin1Char(' ') + QString::number(it.fileInfo().size())
                           + QLatin1Char(' ') + QString::number(it.fileInfo().lastModified().toMSecsSinceEpoch());
        }
        return entries;
    };
    QStringList last = snapshot();
    int quiet = 0;
    // Five unchanged snapshots in a row, 50 ms apart, count as quiet. Any change starts the count
    // again, and 60 rounds, about 3 s, end the wait regardless.
    for (int round = 0; round < 60 && quiet < 5; ++round) {
        QTest::qWait(50);
        const QStringList now = snapshot();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

QString closedPortUrl(const QString &path)
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port, which is given up again before the address is
    // returned.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return {};
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path);
}

} // namespace WebTestKit
