#include "tests/web/WebTestKit.h"

#include "tests/support/PageProbe.h"
#include "web/WebShellWindow.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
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

namespace {

// On a busy machine the first page of a new engine can take long to draw.
constexpr int kInputWaitMs = 30000;

// A click of the left button that the document under a point of the view swallows
// whole (no focus, selection, link or handler of the page sees it), to learn whether
// input reaches that document yet: the engine drops the clicks (not the moves) that
// come before a page or a frame that has just appeared takes input. Called with the
// point and a mode (1: arm the next click, 0: look, -1: disarm), it answers the
// number of such clicks that arrived, or -1 where the document there is a frame of
// another origin, out of a test's reach.
const char kProbeClicks[] = R"((function (x, y, mode) {
  var w = window;
  for (;;) {
    var e = w.document.elementFromPoint(x, y);
    if (!e || !e.contentWindow)
      break;
    var inner = null;
    try { inner = e.contentWindow.document ? e.contentWindow : null; } catch (err) {}
    if (!inner)
      return -1;
    var r = e.getBoundingClientRect();
    x -= r.left + e.clientLeft;
    y -= r.top + e.clientTop;
    w = inner;
  }
  var probe = w.__kitProbe;
  if (!probe) {
    probe = w.__kitProbe = {armed: false, clicks: 0};
    var swallow = function (event) {
      if (!probe.armed || event.button !== 0)
        return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (event.type === 'click') {
        probe.armed = false;
        ++probe.clicks;
      }
    };
    ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'].forEach(function (type) {
      w.addEventListener(type, swallow, true);
    });
  }
  if (mode !== 0)
    probe.armed = mode > 0;
  return probe.clicks;
})(%1, %2, %3))";

int remainingMs(const QElapsedTimer &clock)
{
    return int(qMax<qint64>(0, kInputWaitMs - clock.elapsed()));
}

// The view has its input widget, and its page has loaded and drawn a frame.
bool loadedAndDrawn(QWebEngineView *view, const QElapsedTimer &clock)
{
    if (!QTest::qWaitFor([view] { return view->focusProxy() != nullptr; }, remainingMs(clock)))
        return false;
    if (!PageProbe::waitForTrue(view->page(), QStringLiteral("document.readyState === 'complete'"), remainingMs(clock)))
        return false;
    // Two animation frames: the second comes after the first was drawn.
    const QString drawn = QStringLiteral(
        "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
    return PageProbe::evaluate(view->page(), drawn, remainingMs(clock)).toBool();
}

} // namespace

bool waitForDrawn(QWebEngineView *view)
{
    QElapsedTimer clock;
    clock.start();
    return loadedAndDrawn(view, clock);
}

bool waitForInput(QWebEngineView *view, const QPoint &at)
{
    QElapsedTimer clock;
    clock.start();
    if (!loadedAndDrawn(view, clock))
        return false;
    QWebEnginePage *page = view->page();
    const auto probe = [&at](int mode) {
        return QString::fromLatin1(kProbeClicks).arg(at.x()).arg(at.y()).arg(mode);
    };
    while (remainingMs(clock) > 0) {
        const QVariant seen = PageProbe::evaluate(page, probe(1), remainingMs(clock));
        if (!seen.isValid())
            break;
        if (seen.toInt() < 0)
            return true;
        QTest::mouseClick(view->focusProxy(), Qt::LeftButton, {}, at);
        if (PageProbe::waitForTrue(page, QStringLiteral("%1 > %2").arg(probe(0)).arg(seen.toInt()), 250))
            return true;
    }
    // A probe that never arrived must not swallow the test's own click later.
    PageProbe::evaluate(page, probe(-1));
    return false;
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

bool clickAt(QWebEngineView *view, const QPoint &at, Qt::MouseButton button)
{
    if (at.x() < 0 || !waitForInput(view, at))
        return false;
    QTest::mouseClick(view->focusProxy(), button, {}, at);
    return true;
}

bool clickElement(QWebEngineView *view, const QString &id, Qt::MouseButton button)
{
    // The element is looked for in the page that has loaded.
    QElapsedTimer clock;
    clock.start();
    return loadedAndDrawn(view, clock) && clickAt(view, elementCentre(view, id), button);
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
