/*
 * Drives a web shell window over pages of a local test service and checks where each navigation
 * ends up: loaded in the view, handed to the system, or dropped. The service is addressed in two
 * ways, by its own URL and as localhost on the same port, and the second plays the foreign host.
 * Each case opens a page, sets off a click, a load or a script, then waits for its trace in the
 * page address, in the list of addresses caught on their way to the system, or in the shell log.
 * Checks that nothing happened come after a wait for something that did, since an empty list
 * proves little on its own.
 */
#include "tests/support/PageProbe.h"
#include "tests/support/ShellLogLines.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/CustomScheme.h"
#include "web/EditableContextMenuView.h"
#include "web/ErrorOverlay.h"
#include "web/ExternalProxyPage.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// How a row of the navigation table starts its navigation.
enum class Start { Click, Typed, Script };

} // namespace
// Lets the enum travel in a QVariant, which is how addColumn() and QFETCH carry it. The macro
// specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Start)

class TestNavigation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failed check in initTestCase() stops the whole run, so the tests can take a running
        // service for granted.
        QVERIFY(m_web.start());
        // The port is known only once the service has started. There is no trailing slash: the
        // tests append paths that begin with one.
        m_foreign = QStringLiteral("http://localhost:%1").arg(m_web.service().url("/").port());
    }
    // Runs before each data row too, not just before each test function. The exact comparisons of
    // log lines and caught addresses below count on every case beginning with none of either.
    void init() { QVERIFY(m_web.beginCase({"http", "https", "mailto", "orvexprobe"})); }
    void cleanup() { m_web.endCase(); }

    void mainFrame_data()
    {
        // In "handed", a leading @ puts the address on the foreign host; without it the address
        // belongs to the service's own URL. "type" is the number expected after type= in the [nav]
        // line, and a negative one leaves that line unchecked.
        QTest::addColumn<Start>("start");
        QTest::addColumn<QString>("what"); // element id, or address relative to the foreign host
        QTest::addColumn<QString>("arrives"); // address the view shows afterwards ("" = unchanged)
        QTest::addColumn<QString>("handed");  // address given to the system ("" = none)
        QTest::addColumn<int>("type");

        QTest::newRow("link under the web UI") << Start::Click << "inside" << "/client/nav/inside.html" << "" << 0;
        // The path is matched without regard to case, yet the address keeps its capitals: the view
        // has to end on /CLIENT/NAV/inside.html, not on a lowered form.
        QTest::newRow("same link in capitals") << Start::Click << "upper" << "/CLIENT/NAV/inside.html" << "" << 0;
        // Being on the service's own host is not enough to stay in the view: an address outside
        // the web UI's path goes to the system as a foreign one does.
        QTest::newRow("other path, same host")
            << Start::Click << "same-host" << "" << "/echo-page?title=same-host" << 0;
        QTest::newRow("foreign link") << Start::Click << "foreign" << "" << "@/echo-page?title=foreign" << 0;
        QTest::newRow("typed foreign address")
            << Start::Typed << "/echo-page?title=typed" << "" << "@/echo-page?title=typed" << 1;
        QTest::newRow("form post") << Start::Click << "submit" << "" << "@/echo-page?title=form" << 2;
        QTest::newRow("script navigation")
            << Start::Script << "/echo-page?title=script" << "" << "@/echo-page?title=script" << -1;
        // Only web addresses leave the shell: a mail link is dropped.
        QTest::newRow("mail link") << Start::Click << "mail" << "" << "" << 0;
    }
    // A row that arrives is finished inside its own branch and returns. The handed-over and the
    // dropped rows share the checks at the end, which require that the page did not move.
    void mainFrame()
    {
        QFETCH(Start, start);
        QFETCH(QString, what);
        QFETCH(QString, arrives);
        QFETCH(QString, handed);
        QFETCH(int, type);
        QVERIFY(m_web.openOn("/client/nav/"));
        // Attached after the page has opened, so only failures caused by the navigation under test
        // are counted.
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        // Read from the page rather than built from the path, because the opened address also
        // carries a query (consoleGoesToTheLog() expects a ?t= number in it).
        const QUrl before = m_web.window()->page()->url();

        QString requested;
        switch (start) {
        case Start::Click:
            QVERIFY(WebTestKit::clickElement(m_web.window()->view(), what));
            break;
        case Start::Typed:
            requested = m_foreign + what;
            m_web.window()->view()->load(QUrl(requested));
            break;
        case Start::Script:
            requested = m_foreign + what;
            PageProbe::evaluate(m_web.window()->page(), QStringLiteral("location.href = '%1'").arg(requested));
            break;
        }

        if (!arrives.isEmpty()) {
            const QUrl expected = m_web.service().url(arrives);
            QTRY_COMPARE_WITH_TIMEOUT(m_web.window()->page()->url(), expected, 20000);
            QVERIFY(m_web.catcher()->urls.isEmpty());
            QVERIFY(hasLine(QStringLiteral("[nav] %1 type=%2 main=1").arg(expected.toString(), QString::number(type))));
            return;
        }
        if (!handed.isEmpty()) {
            // "@/echo-page?title=foreign" becomes the foreign host followed by
            // /echo-page?title=foreign, while "/echo-page?title=same-host" is resolved against the
            // service's own URL.
            const QUrl expected = handed.startsWith('@') ? QUrl(m_foreign + handed.mid(1)) : m_web.service().url(handed);
            QTRY_COMPARE_WITH_TIMEOUT(m_web.catcher()->urls, QList<QUrl>{expected}, 20000);
            if (type >= 0)
                QVERIFY(hasLine(QStringLiteral("[nav] %1 type=%2 main=1").arg(expected.toString(), QString::number(type))));
        } else {
            // A dropped link leaves nothing to wait for in the catcher, so the log line that
            // reports the block is awaited first; only then does an empty list mean that the link
            // was refused.
            QTRY_VERIFY(!shellLogMessages(QStringLiteral("[openExternal] blocked scheme=mailto")).isEmpty());
            QVERIFY(m_web.catcher()->urls.isEmpty());
        }
        // The refused navigation leaves the page as it was, with no sign of failure.
        QVERIFY(PageProbe::evaluate(m_web.window()->page(), QStringLiteral("true")).toBool());
        QCOMPARE(m_web.window()->page()->url(), before);
        QVERIFY(m_web.window()->overlay()->isHidden());
        QCOMPARE(failed.size(), 0);
        QVERIFY(shellLogMessages(QStringLiteral("[loadFinished] ok=0")).isEmpty());
    }

    // The click goes to an address under the web UI and the service answers with a redirect to the
    // foreign host. Unlike a click on a foreign link, this one loads in the view, so it is the
    // bridge that must turn the page away.
    void serverRedirectIsFollowedButTheBridgeRefuses()
    {
        const QString landing = m_foreign + QStringLiteral("/client/nav/landing.html");
        // Has to be in place before the click, which requests this path.
        QVERIFY(m_web.service().setFault(QStringLiteral("/client/nav/hop"),
                                   QJsonArray{QJsonObject{{"status", 302},
                                                          {"headers", QJsonObject{{"Location", landing}}}}}));
        QVERIFY(m_web.openOn("/client/nav/"));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("hop")));
        QTRY_COMPARE_WITH_TIMEOUT(m_web.window()->page()->url(), QUrl(landing), 20000);
        QVERIFY(m_web.catcher()->urls.isEmpty());
        QVERIFY(hasLine(QStringLiteral("[nav] %1 type=6 main=1").arg(landing)));

        // The foreign page gets the channel (it is the main frame), but not the bridge.
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
        QVERIFY(WebTestKit::connectBridge(m_web.window()->view()));
        // The clipboard was filled beforehand, so a refusal shows twice: in the false result and
        // in the text that stays "earlier".
        QCOMPARE(WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("copyToClipboard"), {"偷"}), QVariant(false));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("earlier"));
        // The result is not looked at; the refusal shows in the window staying visible and in the
        // second log line below.
        WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("closeWindow"));
        QVERIFY(m_web.window()->isVisible());
        QCOMPARE(shellLogMessages(QStringLiteral("[bridge]")),
                 (QStringList{QStringLiteral("[bridge] refused copyToClipboard from %1").arg(landing),
                              QStringLiteral("[bridge] refused closeWindow from %1").arg(landing)}));
        // Answered even for the foreign page, so the refusal depends on the method called and not
        // on the page alone. The call comes after the comparison of the complete [bridge] lines.
        QCOMPARE(WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("appVersion")), QVariant("2.31"));
    }

    void foreignFrameLoadsWithoutTheBridge()
    {
        QVERIFY(m_web.openOn("/client/frames/"));
        QWebEnginePage *page = m_web.window()->page();
        // Both flags are awaited: the probe's findings and the foreign frame's load can arrive in
        // either order.
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("window.probe && window.foreignLoaded"), 20000));
        const QVariantMap probe = PageProbe::evaluate(page, QStringLiteral("window.probe")).toMap();
        QCOMPARE(probe.value("origin").toString(), m_foreign);
        QCOMPARE(probe.value("transport"), QVariant(false));
        QCOMPARE(probe.value("channelScript"), QVariant(false));
        // The slash closes the port number: without it, port 4000 would also match lines for port
        // 40001.
        const QStringList frameLines = shellLogMessages(QStringLiteral("[nav] %1/").arg(m_foreign));
        QVERIFY2(frameLines.size() == 1 && frameLines.first().endsWith(QLatin1String("main=0")),
                 qPrintable(shellLogMessages(QStringLiteral("[nav]")).join('\n')));
        QVERIFY(m_web.catcher()->urls.isEmpty());
        // The main frame around it does reach the bridge.
        QVERIFY(WebTestKit::connectBridge(m_web.window()->view()));
        QCOMPARE(WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("copyToClipboard"), {"框架"}), QVariant(true));
    }

    void customSchemeInAFrameNeverReachesTheSystem()
    {
        QVERIFY(m_web.openOn("/client/schemeframe/"));
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("window.schemeFrameDrawn")));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("scheme-frame")));
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("window.clicks >= 1")));
        // The whole line has to match, main=0 included, so the click must have been seen as a
        // frame's navigation and not the page's.
        QTRY_VERIFY2(hasLine(QStringLiteral("[nav] orvexprobe://launch/program type=0 main=0")),
                     qPrintable(shellLogMessages().join('\n')));
        // A later click on the same link is handled after anything the first one caused.
        const int clicks = PageProbe::evaluate(m_web.window()->page(), QStringLiteral("window.clicks")).toInt();
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("scheme-frame")));
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("window.clicks > %1").arg(clicks)));
        // The page's own counter sets the expected number, because the wait above accepts one
        // click or more: with clicks at 1, the second click must bring the log to 2 lines.
        QTRY_COMPARE(shellLogMessages(QStringLiteral("[nav] orvexprobe:")).size(), clicks + 1);
        // One more round trip to the page before the check for emptiness, which gives a late
        // hand-over the chance to show.
        PageProbe::evaluate(m_web.window()->page(), QStringLiteral("true"));
        // value(0) yields an empty QUrl for an empty list, so the message can be built whatever
        // the outcome.
        QVERIFY2(m_web.catcher()->urls.isEmpty(), qPrintable(m_web.catcher()->urls.value(0).toString()));
        QVERIFY(m_web.window()->overlay()->isHidden());
    }

    void popupsOpenOutside_data()
    {
        // "how" has two uses: "tab" is the id of a link to click, anything else is the feature
        // string passed to window.open().
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("windowType");
        QTest::newRow("window.open") << "" << "/echo-page?title=popup" << 1;
        QTest::newRow("window.open as a dialog") << "width=400,height=300" << "/echo-page?title=dialog" << 2;
        QTest::newRow("target=_blank") << "tab" << "/echo-page?title=tab" << 1;
    }
    void popupsOpenOutside()
    {
        QFETCH(QString, how);
        QFETCH(QString, target);
        QFETCH(int, windowType);
        QVERIFY(m_web.openOn("/client/nav/"));
        const QUrl before = m_web.window()->page()->url();
        const QUrl expected(m_foreign + target);
        if (how == QLatin1String("tab"))
            QVERIFY(WebTestKit::clickElement(m_web.window()->view(), how));
        else
            PageProbe::evaluate(m_web.window()->page(),
                                QStringLiteral("!!window.open('%1', '_blank', '%2')").arg(expected.toString(), how));
        QTRY_COMPARE_WITH_TIMEOUT(m_web.catcher()->urls, QList<QUrl>{expected}, 20000);
        QCOMPARE(shellLogMessages(QStringLiteral("[createWindow]")),
                 QStringList{QStringLiteral("[createWindow] wt=%1").arg(windowType)});
        // Keeps the first two words, the tag and the address, and drops whatever fields follow
        // them in the line.
        QCOMPARE(shellLogMessages(QStringLiteral("[proxy-nav]")).value(0).section(' ', 0, 1),
                 QStringLiteral("[proxy-nav] %1").arg(expected.toString()));
        // The proxy page is a child of the shell's page and has to go once it has handed its
        // address on. The check retries because the deletion may need another turn of the event
        // loop.
        QTRY_VERIFY(m_web.window()->page()->findChildren<ExternalProxyPage *>().isEmpty());
        QCOMPARE(m_web.window()->page()->url(), before);
    }

    void emptyPopupOpensNothing()
    {
        QVERIFY(m_web.openOn("/client/nav/"));
        // The engine shows a popup's first empty page without asking; the proxy page
        // waits for a real navigation, which then goes outside.
        PageProbe::evaluate(m_web.window()->page(), QStringLiteral("!!(window.popup = window.open('about:blank'))"));
        QTRY_VERIFY(!shellLogMessages(QStringLiteral("[createWindow]")).isEmpty());
        // The proxy page must still be alive here: the script below navigates this same popup
        // through the reference kept in window.popup.
        QCOMPARE(m_web.window()->page()->findChildren<ExternalProxyPage *>().size(), 1);
        QVERIFY(m_web.catcher()->urls.isEmpty());
        QVERIFY(shellLogMessages(QStringLiteral("[openExternal]")).isEmpty());

        const QUrl later(m_foreign + QStringLiteral("/echo-page?title=later"));
        PageProbe::evaluate(m_web.window()->page(), QStringLiteral("window.popup.location.href = '%1'").arg(later.toString()));
        QTRY_COMPARE_WITH_TIMEOUT(m_web.catcher()->urls, QList<QUrl>{later}, 20000);
        QTRY_VERIFY(m_web.window()->page()->findChildren<ExternalProxyPage *>().isEmpty());
    }

    void customSchemeLinks_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("handed"); // relative to the foreign host; "" = nothing
        QTest::addColumn<bool>("popup");
        QTest::newRow("https target in the page") << "vlopen-web" << "/echo-page?title=vlopen" << false;
        QTest::newRow("mail target") << "vlopen-mail" << "" << false;
        QTest::newRow("https target in a popup") << "vlopen-tab" << "/echo-page?title=vlopen-tab" << true;
    }
    void customSchemeLinks()
    {
        QFETCH(QString, id);
        QFETCH(QString, handed);
        QFETCH(bool, popup);
        QVERIFY(m_web.openOn("/client/nav/"));
        QSignalSpy failed(m_web.window().get(), &WebShellWindow::pageFailed);
        const QUrl before = m_web.window()->page()->url();
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), id));
        // The same link is logged under a different tag depending on whether the page itself or a
        // popup's proxy page met it.
        const QString tag = popup ? QStringLiteral("[proxy-nav] vlopen://") : QStringLiteral("[nav] vlopen://");
        QTRY_VERIFY_WITH_TIMEOUT(!shellLogMessages(tag).isEmpty(), 20000);

        // An empty "handed" says that nothing is opened, so the mail row's target is spelled out
        // here for the comparison with the logged address.
        const QString target = handed.isEmpty() ? QStringLiteral("mailto:service@example.com") : m_foreign + handed;
        // The line shows the address as the page wrote it, recovered from the engine's invalid URL.
        QCOMPARE(shellLogMessages(tag).first().section(' ', 1, 1),
                 QStringLiteral("vlopen://") + QString::fromLatin1(QUrl::toPercentEncoding(target)));
        if (handed.isEmpty())
            QVERIFY(m_web.catcher()->urls.isEmpty());
        else
            QTRY_COMPARE(m_web.catcher()->urls, QList<QUrl>{QUrl(target)});
        // Only the popup route writes an [openScheme] line. A link followed in the page must leave
        // none, even when its address is handed to the system.
        QCOMPARE(shellLogMessages(QStringLiteral("[openScheme]")),
                 popup ? QStringList{QStringLiteral("[openScheme] ") + target} : QStringList{});
        QCOMPARE(m_web.window()->page()->url(), before);
        QVERIFY(m_web.window()->overlay()->isHidden());
        QCOMPARE(failed.size(), 0);
    }

    void customSchemeTargets_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("handed"); // "" = nothing opened
        QTest::newRow("encoded https") << "vlopen://https%3A%2F%2Fexample.com%2Fa%3Fb%3D1" << "https://example.com/a?b=1";
        // Decoding must happen exactly once: %2525 turns into %25, and a second pass would leave a
        // bare percent sign.
        QTest::newRow("encoded Chinese") << "vlopen://https%3A%2F%2Fexample.com%2F%3Fq%3D%E6%A0%87%E4%B9%A6%2525"
                                         << QStringLiteral("https://example.com/?q=标书%25");
        QTest::newRow("encoded space") << "vlopen://https%3A%2F%2Fexample.com%2Fa%20b" << "https://example.com/a%20b";
        QTest::newRow("scheme in capitals") << "VLOPEN://http%3A%2F%2Fexample.com%2F" << "http://example.com/";
        QTest::newRow("mail target") << "vlopen://mailto%3Aservice%40example.com" << "";
        QTest::newRow("file target") << "vlopen://file%3A%2F%2F%2FC%3A%2Fx.exe" << "";
        // Decodes to example.com/a, which has no http or https scheme, so nothing is opened.
        QTest::newRow("plain host") << "vlopen://example.com/a" << "";
    }
    void customSchemeTargets()
    {
        // The engine hands addresses over as QUrl(text); for encoded targets QUrl keeps
        // only its parse error, whose wording the recovery relies on.
        QFETCH(QString, address);
        QFETCH(QString, handed);
        const QUrl url(address);
        // The scheme survives, in lower case even for VLOPEN, although the rest of an encoded
        // address does not parse.
        QCOMPARE(url.scheme(), QStringLiteral("vlopen"));
        QVERIFY(handleCustomScheme(url, true));
        // No waiting is needed: handleCustomScheme() has handed the address over by the time it
        // returns. Its true result means that the scheme was its own, not that something was
        // opened.
        QCOMPARE(m_web.catcher()->urls.size(), handed.isEmpty() ? 0 : 1);
        if (!handed.isEmpty())
            QCOMPARE(m_web.catcher()->urls.first(), QUrl(handed));
        const QStringList opened = shellLogMessages(QStringLiteral("[openScheme] "));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first(), QStringLiteral("[openScheme] ") + QUrl::fromPercentEncoding(address.mid(9).toUtf8()));
        // An ordinary web address is reported as not handled.
        QVERIFY(!handleCustomScheme(QUrl(QStringLiteral("https://example.com/")), true));
    }

    void consoleGoesToTheLog()
    {
        QVERIFY(m_web.openOn("/client/nav/"));
        // Escaped because the dots in the address would otherwise match any character in the
        // pattern below.
        const QString source = QRegularExpression::escape(m_web.service().url("/client/nav/").toString());
        for (const QString &message : {QStringLiteral("导航页已加载"), QStringLiteral("导航页报错")}) {
            // The expected form is the message, then in brackets the page address with its ?t=
            // number, a colon and the line number. The two-argument arg() fills both places in one
            // pass, so text inserted for the first is not searched for the second.
            const QRegularExpression line(QStringLiteral("^\\[js\\] %1 \\(%2\\?t=\\d+:\\d+\\)$").arg(message, source));
            QTRY_VERIFY2(!shellLogMessages(QStringLiteral("[js] ") + message).isEmpty(), qPrintable(message));
            QVERIFY2(line.match(shellLogMessages(QStringLiteral("[js] ") + message).first()).hasMatch(),
                     qPrintable(shellLogMessages(QStringLiteral("[js] ") + message).first()));
        }
    }

private:
    // Compares whole messages, so a line with anything before or after the text does not count.
    static bool hasLine(const QString &message) { return shellLogMessages().contains(message); }

    WebShellFixture m_web;
    QString m_foreign;
};

QTEST_MAIN(TestNavigation)
#include "tst_navigation.moc"
