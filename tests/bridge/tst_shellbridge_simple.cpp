#include "bridge/DeviceMac.h"
#include "bridge/ExternalOpener.h"
#include "bridge/ShellBridge.h"
#include "bridge/WebUiOrigin.h"
#include "core/ClientVersion.h"
#include "tests/support/ShellLogLines.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/UrlCatcher.h"
#include "web/BridgeWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QImage>
#include <QMetaMethod>
#include <QTest>
#include <QWidget>

#include <memory>

using Windows = std::vector<platform::BrowserWindow>;
// Lets the data tables hold a list of windows in a column, which passes through QVariant.
Q_DECLARE_METATYPE(Windows)

namespace {

// The closing slash matters, since addresses are matched by prefix. Nothing has to listen there;
// no test loads the page.
const QString kWebUi = QStringLiteral("http://127.0.0.1:47631/client/");
// These answer any page and are left out of the sweep over the acting methods. A name added here
// is no longer checked for refusal.
const QStringList kQueries{"mac", "appVersion", "canPreparePagemap", "canFileIo"};

// Calls a bridge method by name with placeholder arguments, as the channel would.
QVariant invokeByName(ShellBridge &bridge, const QMetaMethod &method)
{
    // Covers methods whose parameters are int or QString; an argument of another type would not
    // match its parameter.
    QVariantList args;
    QGenericArgument generic[10];
    for (int i = 0; i < method.parameterCount(); ++i) {
        const QMetaType type = method.parameterMetaType(i);
        args << (type.id() == QMetaType::Int ? QVariant(0) : QVariant(QStringLiteral("0123456789abcdef")));
    }
    // A loop of its own, because appending to the list can move its elements, and pointers taken
    // while it was still growing would dangle.
    for (int i = 0; i < args.size(); ++i)
        generic[i] = QGenericArgument(method.parameterMetaType(i).name(), args[i].constData());
    QVariant result;
    if (method.returnMetaType().id() != QMetaType::Void) {
        // A default value of the return type gives the call a place to write to. A void method has
        // none, so the result stays an invalid QVariant.
        result = QVariant(method.returnMetaType());
        // The direct connection runs the method before invoke() returns, so the result is filled
        // in by then. Five arguments are passed on, which limits the methods to five parameters;
        // unused ones are empty and ignored.
        method.invoke(&bridge, Qt::DirectConnection, QGenericReturnArgument(method.typeName(), result.data()),
                      generic[0], generic[1], generic[2], generic[3], generic[4]);
    } else {
        method.invoke(&bridge, Qt::DirectConnection, generic[0], generic[1], generic[2], generic[3], generic[4]);
    }
    return result;
}

// What a refused call has to return: an empty string, false, 0, or nothing for void. A valid value
// of any other type counts as not neutral, so a method with a new return type needs a case here.
bool isNeutral(const QVariant &result)
{
    switch (result.typeId()) {
    case QMetaType::QString:
        return result.toString().isEmpty();
    case QMetaType::Bool:
        return !result.toBool();
    case QMetaType::Int:
        return result.toInt() == 0;
    default:
        return !result.isValid();
    }
}

platform::BrowserWindow win(std::uintptr_t handle, const wchar_t *title)
{
    return {handle, title};
}

} // namespace

class TestShellBridgeSimple : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void init()
    {
        m_home = std::make_unique<TestHome>();
        QVERIFY(m_home->isValid());
        m_home->makeAppDataFolder();
        // Hand-overs to the browser are limited per process; each case starts afresh.
        setBrowserHandOverLimit(BrowserHandOverLimit());
    }
    void cleanup() { m_home.reset(); }

    void queries()
    {
        // No web UI address and no page source are set on this bridge.
        ShellBridge bridge;
        QCOMPARE(bridge.appVersion(), QStringLiteral("2.31"));
        QVERIFY(bridge.canFileIo());
        // The value depends on the machine, so it is compared with the function that selects it.
        QCOMPARE(bridge.mac(), selectDeviceMac());
        // The script is looked for in the source tree; where it is not found, nothing is claimed
        // about the answer.
        if (QFile::exists(sourceTreePath(QStringLiteral("resources/prepare_pagemap.ps1"))))
            QVERIFY(bridge.canPreparePagemap());
    }

    void copyToClipboard_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("chinese") << QStringLiteral("标书检查：第 3 页");
        QTest::newRow("empty clears the text") << QString();
    }
    void copyToClipboard()
    {
        QFETCH(QString, text);
        // Something has to be there beforehand, or the row with empty text would pass without the
        // clipboard having been touched.
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
        ShellBridge bridge;
        // With neither a web UI address nor a page source set, the method acts for its caller.
        // origin() covers the case where both are set.
        QVERIFY(bridge.copyToClipboard(text));
        QCOMPARE(QGuiApplication::clipboard()->text(QClipboard::Clipboard), text);
    }

    void windowOperations()
    {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ShellBridge bridge(&window);
        attachBridgeWindow(&bridge, &window);
        bridge.minimize();
        // The window system may report the new state late, hence the wait. Closing takes effect
        // within the call and is checked directly.
        QTRY_VERIFY(window.isMinimized());
        window.showNormal();
        bridge.closeWindow();
        QVERIFY(!window.isVisible());
    }

    // Each call has to return quietly: no crash without a window, and no line in the log.
    void withoutWindowNothingHappens()
    {
        ShellBridge bridge;
        bridge.minimize();
        bridge.closeWindow();
        bridge.startWindowDrag();
        QVERIFY(shellLogMessages().isEmpty());
    }

    void origin_data()
    {
        QTest::addColumn<QString>("pageUrl");
        QTest::addColumn<bool>("admitted");
        QTest::newRow("web UI") << kWebUi + "?t=1" << true;
        // Scheme, host and path all match without regard to case.
        QTest::newRow("web UI in capitals") << QStringLiteral("HTTP://127.0.0.1:47631/CLIENT/x.html") << true;
        QTest::newRow("about page") << QStringLiteral("about:blank") << true;
        QTest::newRow("foreign host after a redirect") << QStringLiteral("https://evil.example/client/") << false;
        QTest::newRow("other path on the same host") << QStringLiteral("http://127.0.0.1:47631/other/") << false;
        // The slash is part of the prefix, so the same address without it is refused.
        QTest::newRow("base without its slash") << QStringLiteral("http://127.0.0.1:47631/client") << false;
        // The port carries on after the digits 47631, so the text agrees with the web UI address
        // up to there and parts from it just before the slash.
        QTest::newRow("look-alike host") << QStringLiteral("http://127.0.0.1:476310/client/") << false;
        // A page source that gives an empty address is refused, unlike a bridge that has no page
        // source at all.
        QTest::newRow("no page") << QString() << false;
    }
    void origin()
    {
        QFETCH(QString, pageUrl);
        QFETCH(bool, admitted);
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
        ShellBridge bridge;
        bridge.setWebUiUrl(kWebUi);
        bridge.setPageUrlSource([pageUrl] { return QUrl(pageUrl); });

        QCOMPARE(bridge.copyToClipboard(QStringLiteral("甲")), admitted);
        QCOMPARE(QGuiApplication::clipboard()->text(), admitted ? QStringLiteral("甲") : QStringLiteral("earlier"));
        // The expected line puts the address through QUrl as the page source does, so both sides
        // show the same form of it; for "no page" nothing follows "from".
        const QStringList refused = shellLogMessages(QStringLiteral("[bridge] refused"));
        if (admitted)
            QVERIFY2(refused.isEmpty(), qPrintable(refused.join('\n')));
        else
            QCOMPARE(refused, QStringList{QStringLiteral("[bridge] refused copyToClipboard from %1")
                                              .arg(QUrl(pageUrl).toString())});
        // Queries answer whoever asks.
        QCOMPARE(bridge.appVersion(), QStringLiteral("2.31"));
        QVERIFY(bridge.canFileIo());
    }

    // Finds the methods through the meta-object instead of a list, so one added without the origin
    // check fails here by name.
    void everyActingMethodServesTheWebUiOnly()
    {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        UrlCatcher catcher({"http", "https", "mailto"});
        ShellBridge bridge(&window);
        attachBridgeWindow(&bridge, &window);
        bridge.setWebUiUrl(kWebUi);
        const QString foreign = QStringLiteral("https://evil.example/");
        bridge.setPageUrlSource([foreign] { return QUrl(foreign); });

        const QMetaObject *meta = bridge.metaObject();
        QStringList acting;
        // Starting at methodOffset() leaves out what QObject itself brings.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            // Keeps the public invokable methods; signals and slots have other method types and
            // are skipped.
            if (method.methodType() != QMetaMethod::Method || method.access() != QMetaMethod::Public)
                continue;
            const QString name = QString::fromLatin1(method.name());
            if (kQueries.contains(name))
                continue;
            acting << name;
            const QVariant result = invokeByName(bridge, method);
            QVERIFY2(isNeutral(result), qPrintable(name));
        }
        // Guards against a sweep that finds too little. Whoever adds or removes an acting method
        // has to change the number.
        QCOMPARE(acting.size(), 23);
        QStringList expected;
        for (const QString &name : acting)
            expected << QStringLiteral("[bridge] refused %1 from %2").arg(name, foreign);
        // The neutral results alone prove little, as the prepared return value is neutral even if
        // a call never ran. One refusal line per method, in calling order, shows that each was
        // reached and turned away.
        QCOMPARE(shellLogMessages(QStringLiteral("[bridge]")), expected);
        // closeWindow and minimize were among the calls, so the window must be just as it was.
        QVERIFY(window.isVisible());
        QVERIFY(!window.isMinimized());
        QVERIFY(catcher.urls.isEmpty());
    }

    // An empty "handed" means that nothing may reach the system. The bridge logs the address as
    // the page gave it, the opener as QUrl holds it, which is why scheme and host turn to lower
    // case between the two lines.
    void openExternal_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("handed");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("https") << "https://example.com/a?b=标书" << "https://example.com/a?b=标书"
                               << QStringList{"[bridge.openExternal] https://example.com/a?b=标书",
                                              "[openExternal] url=https://example.com/a?b=标书",
                                              "[openExternal] openUrl ok=1, before=0win"};
        QTest::newRow("http in capitals") << "HTTP://example.com/" << "http://example.com/"
                                          << QStringList{"[bridge.openExternal] HTTP://example.com/",
                                                         "[openExternal] url=http://example.com/",
                                                         "[openExternal] openUrl ok=1, before=0win"};
        // The wrapped https address does not help: the outer scheme decides.
        QTest::newRow("vlopen") << "vlopen://https%3A%2F%2Fexample.com" << ""
                                << QStringList{"[bridge.openExternal] blocked scheme=vlopen"};
        QTest::newRow("file") << "file:///C:/Windows/System32/calc.exe" << ""
                              << QStringList{"[bridge.openExternal] blocked scheme=file"};
        // Mail addresses are refused on this route, and the scheme is logged in lower case.
        QTest::newRow("mail in capitals") << "MAILTO:service@example.com" << ""
                                          << QStringList{"[bridge.openExternal] blocked scheme=mailto"};
        QTest::newRow("no scheme") << "example.com/x" << "" << QStringList{"[bridge.openExternal] blocked scheme="};
    }
    void openExternal()
    {
        QFETCH(QString, url);
        QFETCH(QString, handed);
        QFETCH(QStringList, lines);
        // The refused schemes are caught too, so a wrong hand-over is counted here instead of
        // starting a program.
        UrlCatcher catcher({"http", "https", "mailto", "file", "vlopen"});
        ShellBridge bridge;
        bridge.openExternal(url);
        QCOMPARE(catcher.urls.size(), handed.isEmpty() ? 0 : 1);
        if (!handed.isEmpty())
            QCOMPARE(catcher.urls.first().toString(), handed);
        // Compared before the event loop runs again; the [raise] line comes later and would not
        // match.
        QCOMPARE(shellLogMessages(), lines);
        // Waiting also keeps the late line out of the next row, which compares its whole log.
        if (!handed.isEmpty()) {
            // The second look at the browser windows; this system lists none.
            QTRY_COMPARE(shellLogMessages(QStringLiteral("[raise]")),
                         QStringList{QStringLiteral("[raise] after=0win target=0")});
        }
    }

    void openExternalDiag_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("handed");
        QTest::newRow("https") << "https://example.com/x" << "ok=1 valid=1 scheme=https url=https://example.com/x"
                               << true;
        QTest::newRow("mail") << "mailto:service@example.com"
                              << "ok=0 valid=1 scheme=mailto url=mailto:service@example.com" << false;
        QTest::newRow("file") << "file:///etc/passwd" << "ok=0 valid=1 scheme=file url=file:///etc/passwd" << false;
        // Invalid addresses fail in the system's own hand-over, before any handler.
        QTest::newRow("invalid") << "ftp://exa mple.com" << "ok=0 valid=0 scheme=ftp url=" << false;
    }
    void openExternalDiag()
    {
        QFETCH(QString, url);
        QFETCH(QString, result);
        QFETCH(bool, handed);
        // Handlers are set for the schemes in the rows, ftp included, so the count of 0 for the
        // invalid address means it got no further than the system call.
        UrlCatcher catcher({"http", "https", "mailto", "file", "ftp"});
        ShellBridge bridge;
        QCOMPARE(bridge.openExternalDiag(url), result);
        QCOMPARE(catcher.urls.size(), handed ? 1 : 0);
        // The answer goes to the caller alone; this method leaves no trace in the log.
        QVERIFY(shellLogMessages().isEmpty());
    }

    void openerDropsEveryOtherScheme_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("scheme");
        QTest::newRow("file") << QUrl("file:///C:/Windows/notepad.exe") << "file";
        QTest::newRow("protocol handler") << QUrl("ms-settings:network") << "ms-settings";
        QTest::newRow("custom handler") << QUrl("Steam://run/1") << "steam";
        QTest::newRow("javascript") << QUrl("javascript:alert(1)") << "javascript";
        QTest::newRow("data") << QUrl("data:text/html,x") << "data";
    }
    // Calls the opener without the bridge in front. It has to check the scheme itself, for callers
    // that do not come through openExternal.
    void openerDropsEveryOtherScheme()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, scheme);
        UrlCatcher catcher({"file", "ms-settings", "steam", "javascript", "data"});
        openInSystemBrowser(url);
        QVERIFY(catcher.urls.isEmpty());
        // The address is logged first and the refusal second, so the log shows what was asked for.
        QCOMPARE(shellLogMessages(), (QStringList{QStringLiteral("[openExternal] url=%1").arg(url.toString()),
                                                  QStringLiteral("[openExternal] blocked scheme=%1").arg(scheme)}));
    }

    // Both lists run from the topmost window down. A window has changed if its handle is new or
    // its title differs; 0 means that there is none to raise.
    void raiseTarget_data()
    {
        QTest::addColumn<Windows>("before");
        QTest::addColumn<Windows>("after");
        QTest::addColumn<quint64>("target");
        QTest::newRow("browser was not running") << Windows{} << Windows{win(7, L"Example")} << quint64(7);
        // Window 9 has moved to the top but kept its title, so a change of order alone does not
        // count and 7 is chosen.
        QTest::newRow("new tab changes the title")
            << Windows{win(7, L"Old"), win(9, L"Other")} << Windows{win(9, L"Other"), win(7, L"Example")}
            << quint64(7);
        QTest::newRow("new window above the old ones")
            << Windows{win(7, L"Old")} << Windows{win(8, L"New"), win(7, L"Old")} << quint64(8);
        // Both titles changed; 8 comes first in the later list, although 7 was on top before.
        QTest::newRow("topmost changed one wins")
            << Windows{win(7, L"A"), win(8, L"B")} << Windows{win(8, L"B2"), win(7, L"A2")} << quint64(8);
        QTest::newRow("nothing changed") << Windows{win(7, L"Same")} << Windows{win(7, L"Same")} << quint64(0);
        QTest::newRow("no browser window") << Windows{win(7, L"Gone")} << Windows{} << quint64(0);
    }
    void raiseTarget()
    {
        QFETCH(Windows, before);
        QFETCH(Windows, after);
        QFETCH(quint64, target);
        QCOMPARE(quint64(changedBrowserWindow(before, after)), target);
    }

    void belongsToWebUi_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("webUi");
        QTest::addColumn<bool>("belongs");
        QTest::newRow("under the base") << kWebUi + "a/b.html?x=1" << kWebUi << true;
        QTest::newRow("the base itself") << kWebUi << kWebUi << true;
        QTest::newRow("upper case") << QStringLiteral("HTTP://127.0.0.1:47631/CLIENT/") << kWebUi << true;
        QTest::newRow("about:blank") << QStringLiteral("about:blank") << kWebUi << true;
        QTest::newRow("ABOUT: is not about:") << QStringLiteral("ABOUT:blank") << kWebUi << false;
        QTest::newRow("other path") << QStringLiteral("http://127.0.0.1:47631/api/version") << kWebUi << false;
        QTest::newRow("other scheme") << QStringLiteral("https://127.0.0.1:47631/client/") << kWebUi << false;
        QTest::newRow("empty web UI") << QStringLiteral("http://x/") << QString() << false;
        // A query or fragment of the web UI address is not part of the prefix.
        const QString withQuery = kWebUi + QStringLiteral("?lang=zh");
        QTest::newRow("query: another page") << kWebUi + "inside.html" << withQuery << true;
        QTest::newRow("query: its own load") << kWebUi + "?lang=zh&t=1" << withQuery << true;
        QTest::newRow("query: other path") << QStringLiteral("http://127.0.0.1:47631/api/version") << withQuery
                                           << false;
        QTest::newRow("fragment: another page") << kWebUi + "a.html" << kWebUi + "#start" << true;
        QTest::newRow("only a query") << QStringLiteral("http://x/") << QStringLiteral("?lang=zh") << false;
        // "about:" is only an about page at the very start.
        QTest::newRow("about: after a path") << QStringLiteral("https://evil.example/about:blank") << kWebUi << false;
        QTest::newRow("about: in a query") << QStringLiteral("https://evil.example/?next=about:blank") << kWebUi << false;
        QTest::newRow("about: in user info") << QStringLiteral("https://about:blank@evil.example/") << kWebUi << false;
        QTest::newRow("about: in a fragment") << QStringLiteral("https://evil.example/#about:blank") << kWebUi << false;
        // Look-alikes of the web UI's server and path.
        QTest::newRow("user info before the web UI host")
            << QStringLiteral("http://user@127.0.0.1:47631/client/") << kWebUi << false;
        QTest::newRow("climbs out of the path") << kWebUi + "../api/version" << kWebUi << false;
        const QString server = QStringLiteral("http://127.0.0.1:47631");
        QTest::newRow("no path: any page of the server") << server + "/a/b.html" << server << true;
        QTest::newRow("no path: the server as user info") << server + "@evil.example/" << server << false;
        QTest::newRow("no path: a longer port") << server + "0/" << server << false;
        QTest::newRow("no path: a longer host") << QStringLiteral("http://localhost.evil.example/")
                                                << QStringLiteral("http://localhost") << false;
    }
    void belongsToWebUi()
    {
        QFETCH(QString, address);
        QFETCH(QString, webUi);
        QFETCH(bool, belongs);
        QCOMPARE(::belongsToWebUi(address, webUi), belongs);
    }

private:
    std::unique_ptr<TestHome> m_home;
};

QTEST_MAIN(TestShellBridgeSimple)
#include "tst_shellbridge_simple.moc"
