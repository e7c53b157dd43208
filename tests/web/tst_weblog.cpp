// What the main window writes to the shell log about a page, and what a page can make
// it do in bulk: no credentials of addresses in the log, page text of bounded length,
// a bounded console, a bounded number of hand-overs to the browser, a line when the
// renderer ends; and the splash learning of a first load that ended before it asked.
// The windows and the splash's minimum count on a clock that moves only when told.
#include "bridge/ExternalOpener.h"
#include "startup/SplashCloser.h"
#include "tests/support/ManualClock.h"
#include "tests/support/PageProbe.h"
#include "tests/support/ShellLogLines.h"
#include "tests/support/TestFiles.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/EditableContextMenuView.h"
#include "web/SplashTriggers.h"
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <csignal>
#include <memory>
#include <sys/types.h>

namespace {

QString shellLogText()
{
    return QString::fromUtf8(readFile(shellLogPath()));
}

// The text cut as the log cuts outside text.
QString cut(const QString &text)
{
    return text.size() <= 2000 ? text : text.left(2000) + QStringLiteral("…(+%1)").arg(text.size() - 2000);
}

} // namespace

class TestWebLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_web.start());
        m_foreign = QStringLiteral("http://localhost:%1").arg(m_web.service().url("/").port());
    }
    void init() { QVERIFY(m_web.beginCase()); }
    void cleanup()
    {
        m_watcher.reset();
        m_web.endCase();
        // The product's limit on the process's clock again, and no hand-overs counted.
        setBrowserHandOverLimit(BrowserHandOverLimit{});
    }

    void secretsStayOutOfTheLog_data()
    {
        QTest::addColumn<QString>("openPath"); // where the window opens
        QTest::addColumn<QString>("script");   // run on the page
        QTest::addColumn<QString>("click");    // element clicked afterwards
        QTest::addColumn<QString>("external"); // address passed to the bridge's openExternal
        QTest::addColumn<QString>("line");     // a log message that must come ({F} the foreign host, {S} the service)
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("handed");   // the address that must reach the browser unchanged

        const QString nav = QStringLiteral("/client/nav/");
        QTest::newRow("[load] of an address with a session")
            << "/client/nav/?sid=S3cr3tA&lang=zh" << "" << "" << ""
            << "[load] {S}/client/nav/?sid=***&lang=zh&t=" << QStringList{"S3cr3tA"} << "";
        QTest::newRow("[nav] of a link with a token")
            << nav << "location.href = 'inside.html?access_token=S3cr3tB&x=1'" << "" << ""
            << "[nav] {S}/client/nav/inside.html?access_token=***&x=1 type=" << QStringList{"S3cr3tB"} << "";
        QTest::newRow("[nav] and [openExternal] of user-info")
            << nav << "location.href = 'http://alice:S3cr3tC@localhost:' + location.port + '/echo-page?title=u'"
            << "" << "" << "[openExternal] url={F}/echo-page?title=u" << QStringList{"S3cr3tC", "alice"}
            << "";
        QTest::newRow("[bridge.openExternal] and [openExternal]")
            << nav << "" << "" << "https://bob:S3cr3tD@example.com/p?Token=S3cr3tE&q=标书#x"
            << "[openExternal] url=https://example.com/p?Token=***&q=标书#x" << QStringList{"S3cr3tD", "S3cr3tE", "bob"}
            << "https://bob:S3cr3tD@example.com/p?Token=S3cr3tE&q=标书#x";
        QTest::newRow("[proxy-nav] of window.open")
            << nav << "window.open(foreign + '/echo-page?api_key=S3cr3tF')" << "" << ""
            << "[proxy-nav] {F}/echo-page?api_key=*** type=" << QStringList{"S3cr3tF"}
            << "{F}/echo-page?api_key=S3cr3tF";
        QTest::newRow("[openScheme] of a vlopen popup")
            << nav
            << "document.getElementById('vlopen-tab').href = 'vlopen://' + encodeURIComponent(foreign + "
               "'/echo-page?sig=S3cr3tG&a=1')"
            << "vlopen-tab" << "" << "[openScheme] {F}/echo-page?sig=***&a=1" << QStringList{"S3cr3tG"}
            << "{F}/echo-page?sig=S3cr3tG&a=1";
        QTest::newRow("[nav] of a vlopen link")
            << nav
            << "document.getElementById('vlopen-web').href = 'vlopen://' + encodeURIComponent(foreign + "
               "'/echo-page?code=S3cr3tH')"
            << "vlopen-web" << "" << "[nav] vlopen://{VF}/echo-page?code=***" << QStringList{"S3cr3tH"}
            << "{F}/echo-page?code=S3cr3tH";
        QTest::newRow("[js] addresses in a message")
            << nav << "console.log('see https://carol:S3cr3tJ@example.com/?refresh_token=S3cr3tK now')" << "" << ""
            << "[js] see https://example.com/?refresh_token=*** now (" << QStringList{"S3cr3tJ", "S3cr3tK", "carol"}
            << "";
        QTest::newRow("[js] source of the page's own line")
            << "/client/nav/?session=S3cr3tI" << "" << "" << ""
            << "[js] 导航页已加载 ({S}/client/nav/?session=***&t=" << QStringList{"S3cr3tI"} << "";
    }
    void secretsStayOutOfTheLog()
    {
        QFETCH(QString, openPath);
        QFETCH(QString, script);
        QFETCH(QString, click);
        QFETCH(QString, external);
        QFETCH(QString, line);
        QFETCH(QStringList, secrets);
        QFETCH(QString, handed);
        const QString service = m_web.service().baseUrl();
        // "{VF}": the foreign host and the rest, percent-encoded as a vlopen target.
        const int target = line.indexOf(QLatin1String("{VF}"));
        if (target >= 0)
            line = line.left(target) + QString::fromLatin1(QUrl::toPercentEncoding(m_foreign + line.mid(target + 4)));
        line.replace(QLatin1String("{F}"), m_foreign).replace(QLatin1String("{S}"), service);
        handed.replace(QLatin1String("{F}"), m_foreign);

        QVERIFY(m_web.openOn(openPath));
        if (!script.isEmpty())
            PageProbe::evaluate(m_web.window()->page(), script);
        if (!click.isEmpty())
            QVERIFY(WebTestKit::clickElement(m_web.window()->view(), click));
        if (!external.isEmpty()) {
            QVERIFY(WebTestKit::connectBridge(m_web.window()->view()));
            WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("openExternal"), {external});
        }
        QTRY_VERIFY2_WITH_TIMEOUT(!shellLogMessages(line).isEmpty(), qPrintable(shellLogText()), 20000);
        if (!handed.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(m_web.catcher()->urls, QList<QUrl>{QUrl(handed)}, 20000);
        // Whatever else came meanwhile: nothing of the secrets.
        const QString log = shellLogText();
        for (const QString &secret : secrets)
            QVERIFY2(!log.contains(secret), qPrintable(secret + QStringLiteral(" in:\n") + log));
    }

    void pageTextIsCut_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("external");
        QTest::addColumn<QString>("prefix"); // the line: prefix, the text as cut, suffix
        QTest::addColumn<QString>("text");   // {F} stands for the foreign host
        QTest::addColumn<QString>("suffix");

        QTest::newRow("[js] message") << "console.log('a'.repeat(5000))" << ""
                                      << "[js] " << QString(5000, 'a') << " (";
        QTest::newRow("[nav] address") << "location.href = 'http://localhost:' + location.port + '/echo-page?q=' + 'b'.repeat(5000)" << ""
                                       << "[nav] " << "{F}/echo-page?q=" + QString(5000, 'b') << " type=";
        const QString long3 = "https://example.com/?q=" + QString(3000, QLatin1Char('c'));
        QTest::newRow("[bridge.openExternal] address") << "" << long3 << "[bridge.openExternal] " << long3 << "";
        QTest::newRow("[openExternal] address") << "" << long3 << "[openExternal] url=" << long3 << "";
        QTest::newRow("short text stays whole") << "console.log('d'.repeat(2000))" << ""
                                                << "[js] " << QString(2000, 'd') << " (";
    }
    void pageTextIsCut()
    {
        QFETCH(QString, script);
        QFETCH(QString, external);
        QFETCH(QString, prefix);
        QFETCH(QString, text);
        QFETCH(QString, suffix);
        const QString line = prefix + cut(text.replace(QLatin1String("{F}"), m_foreign)) + suffix;
        QVERIFY(m_web.openOn(QStringLiteral("/client/menu/")));
        if (!script.isEmpty())
            PageProbe::evaluate(m_web.window()->page(), script);
        if (!external.isEmpty()) {
            QVERIFY(WebTestKit::connectBridge(m_web.window()->view()));
            WebTestKit::callBridge(m_web.window()->view(), QStringLiteral("openExternal"), {external});
        }
        QTRY_VERIFY2_WITH_TIMEOUT(!shellLogMessages(line).isEmpty(), qPrintable(shellLogText().left(3000)), 20000);
        // No line of the log is longer than a cut text and its frame.
        const QStringList lines = shellLogMessages();
        for (const QString &message : lines)
            QVERIFY2(message.size() < 2100, qPrintable(message.left(200)));
    }

    void pageCannotForgeALine_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("line"); // the one line the call gives
        const QString forged = QStringLiteral("[12-18 00:00:00.000] [prop] saved /forged/by/page");
        QTest::newRow("line feed") << "console.log('ok\\n" + forged + "')" << "[js] ok\\n" + forged + " (";
        QTest::newRow("carriage return and line feed")
            << "console.log('ok\\r\\n" + forged + "')" << "[js] ok\\r\\n" + forged + " (";
        QTest::newRow("line separator") << "console.log('ok\\u2028" + forged + "')" << "[js] ok\\u2028" + forged + " (";
        QTest::newRow("escape sequence") << "console.log('ok\\u001b[2K" + forged + "')"
                                         << "[js] ok\\x1b[2K" + forged + " (";
    }
    void pageCannotForgeALine()
    {
        QFETCH(QString, script);
        QFETCH(QString, line);
        QVERIFY(m_web.openOn(QStringLiteral("/client/menu/")));
        PageProbe::evaluate(m_web.window()->page(), script);
        QTRY_VERIFY2_WITH_TIMEOUT(!shellLogMessages(line).isEmpty(), qPrintable(shellLogText().right(3000)), 20000);
        QCOMPARE(shellLogMessages(QStringLiteral("[prop]")), QStringList());
        const QString text = shellLogText();
        QCOMPARE(text.count(QStringLiteral("/forged/by/page")), 1);
        QVERIFY(!text.contains(QChar(0x2028)) && !text.contains(QChar(0x1b)));
    }

    void consoleFloodIsLimited_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("dropped");
        QTest::newRow("flood") << 1000 << 800;
        QTest::newRow("one over") << 201 << 1;
        QTest::newRow("exactly the limit") << 200 << 0;
        QTest::newRow("a few") << 20 << 0;
    }
    void consoleFloodIsLimited()
    {
        QFETCH(int, lines);
        QFETCH(int, dropped);
        // The product's 200 lines in 10000 ms, on a clock that stands still while the flood
        // comes in, however slowly the machine delivers it.
        const ConsoleLog::Limits limits{200, 10000, &m_clock};
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/menu/").toString(), limits));
        QVERIFY(m_web.window());
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);
        QVERIFY(ready.wait(20000));
        // The console lines of a script reach the window before its result.
        PageProbe::evaluate(m_web.window()->page(),
                            QStringLiteral("(function () { for (var i = 0; i < %1; ++i) console.log('flood ' + i); return true; })()").arg(lines));
        QTRY_COMPARE_WITH_TIMEOUT(int(shellLogMessages(QStringLiteral("[js] flood ")).size()), std::min(lines, 200), 20000);
        QCOMPARE(shellLogMessages(QStringLiteral("[js] ")).filter(QStringLiteral("dropped")).size(), 0);
        // The window ends: its count, when anything was dropped.
        m_clock.advance(limits.windowMs);
        const QString summary = QStringLiteral("[js] %1 console lines dropped (over 200 in 10000 ms)").arg(dropped);
        if (dropped > 0)
            QVERIFY2(!shellLogMessages(summary).isEmpty(), qPrintable(shellLogText().left(2000)));
        const QStringList flood = shellLogMessages(QStringLiteral("[js] flood "));
        QCOMPARE(flood.size(), std::min(lines, 200));
        QVERIFY(flood.first().startsWith(QStringLiteral("[js] flood 0 (")));
        QVERIFY(flood.last().startsWith(QStringLiteral("[js] flood %1 (").arg(std::min(lines, 200) - 1)));
        QCOMPARE(shellLogMessages(QStringLiteral("[js] ")).filter(QStringLiteral("dropped")).size(),
                 dropped > 0 ? 1 : 0);

        // The next window takes lines again.
        PageProbe::evaluate(m_web.window()->page(), QStringLiteral("console.log('after the flood')"));
        QTRY_VERIFY_WITH_TIMEOUT(!shellLogMessages(QStringLiteral("[js] after the flood (")).isEmpty(), 20000);
    }

    void browserHandOversAreLimited_data()
    {
        QTest::addColumn<int>("externals"); // openExternal calls
        QTest::addColumn<int>("popups");    // window.open calls
        QTest::addColumn<int>("clicks");    // clicks on a vlopen link
        QTest::addColumn<int>("diags");     // openExternalDiag calls, after all others
        QTest::newRow("openExternal") << 30 << 0 << 0 << 0;
        QTest::newRow("window.open") << 0 << 30 << 0 << 0;
        QTest::newRow("vlopen") << 0 << 0 << 14 << 0;
        QTest::newRow("openExternalDiag") << 0 << 0 << 0 << 30;
        QTest::newRow("all roads together") << 4 << 4 << 4 << 4;
        QTest::newRow("within the limit") << 3 << 3 << 2 << 1;
    }
    void browserHandOversAreLimited()
    {
        QFETCH(int, externals);
        QFETCH(int, popups);
        QFETCH(int, clicks);
        QFETCH(int, diags);
        // The product's 10 hand-overs in 10000 ms, on a clock that stands still meanwhile.
        constexpr int windowMs = 10000;
        setBrowserHandOverLimit(BrowserHandOverLimit{10, windowMs, &m_clock});
        QVERIFY(m_web.openOn(QStringLiteral("/client/nav/")));
        QWebEngineView *view = m_web.window()->view();
        QVERIFY(WebTestKit::connectBridge(view));
        for (int i = 0; i < externals; ++i)
            WebTestKit::callBridge(view, QStringLiteral("openExternal"),
                                   {QStringLiteral("https://example.com/ext?n=%1").arg(i)});
        if (popups > 0)
            PageProbe::evaluate(m_web.window()->page(),
                                QStringLiteral("(function () { for (var i = 0; i < %1; ++i) window.open(foreign + "
                                               "'/echo-page?title=popup' + i); return true; })()").arg(popups));
        for (int i = 0; i < clicks; ++i) {
            QVERIFY(WebTestKit::clickElement(view, QStringLiteral("vlopen-web")));
            QTest::qWait(60);
        }
        // Clicks the engine dropped never asked for anything.
        QTRY_COMPARE_WITH_TIMEOUT(shellLogMessages(QStringLiteral("[proxy-nav] ")).size(), popups, 20000);
        // A click's navigation may still be on its way; every other road has answered.
        if (clicks > 0)
            QTest::qWait(500);
        const int opened = externals + popups + int(shellLogMessages(QStringLiteral("[nav] vlopen://")).size());
        QVERIFY2(opened >= externals + popups + clicks / 2, qPrintable(QString::number(opened)));
        // The diagnostic road hands over directly; it answers whether it did.
        int diagOk = 0;
        for (int i = 0; i < diags; ++i) {
            const QString answer = WebTestKit::callBridge(view, QStringLiteral("openExternalDiag"),
                                                          {QStringLiteral("https://example.com/diag?n=%1").arg(i)})
                                       .toString();
            QVERIFY2(answer.startsWith(QLatin1String("ok=")), qPrintable(answer));
            diagOk += answer.startsWith(QLatin1String("ok=1")) ? 1 : 0;
        }
        const int asked = opened + diags;
        const int handed = std::min(asked, 10);
        QTRY_COMPARE_WITH_TIMEOUT(int(m_web.catcher()->urls.size()), handed, 20000);
        QCOMPARE(int(shellLogMessages(QStringLiteral("[openExternal] openUrl ok=")).size()), std::min(opened, 10));
        QCOMPARE(diagOk, handed - std::min(opened, 10));
        const QStringList dropped = shellLogMessages(QStringLiteral("[openExternal] dropped, over 10 in 10000 ms: url="));
        QCOMPARE(int(dropped.size()), asked - handed);

        // Just before the window has passed nothing more goes; once it has, the browser is
        // reached again.
        m_clock.advance(windowMs - 1);
        WebTestKit::callBridge(view, QStringLiteral("openExternal"), {QStringLiteral("https://example.com/early")});
        QCOMPARE(int(shellLogMessages(QStringLiteral("[openExternal] dropped, over 10 in 10000 ms: url=")).size()),
                 asked - handed + (handed == 10 ? 1 : 0));
        m_clock.advance(1);
        WebTestKit::callBridge(view, QStringLiteral("openExternal"), {QStringLiteral("https://example.com/later")});
        QTRY_COMPARE_WITH_TIMEOUT(m_web.catcher()->urls.last(), QUrl(QStringLiteral("https://example.com/later")), 20000);
    }

    void rendererEndIsLogged_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("status");
        QTest::newRow("killed") << int(SIGKILL) << int(QWebEnginePage::KilledTerminationStatus);
        QTest::newRow("crashed") << int(SIGSEGV) << int(QWebEnginePage::CrashedTerminationStatus);
    }
    void rendererEndIsLogged()
    {
        QFETCH(int, signal);
        QFETCH(int, status);
        QVERIFY(m_web.openOn(QStringLiteral("/client/nav/")));
        QSignalSpy terminated(m_web.window()->view(), &QWebEngineView::renderProcessTerminated);
        QVERIFY(::kill(pid_t(m_web.window()->page()->renderProcessPid()), signal) == 0);
        QVERIFY(terminated.wait(20000));
        const int seenStatus = int(terminated.first().value(0).value<QWebEnginePage::RenderProcessTerminationStatus>());
        QCOMPARE(seenStatus, status);
        const int code = terminated.first().value(1).toInt();
        QCOMPARE(shellLogMessages(QStringLiteral("[web] renderer ended")),
                 QStringList{QStringLiteral("[web] renderer ended: status=%1 code=%2").arg(status).arg(code)});
    }

    void webUiWithAQueryKeepsItsPages_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("stays");
        QTest::newRow("page under the path") << "inside" << true;
        QTest::newRow("same page in capitals") << "upper" << true;
        QTest::newRow("other path") << "same-host" << false;
    }
    void webUiWithAQueryKeepsItsPages()
    {
        QFETCH(QString, link);
        QFETCH(bool, stays);
        // Given without its last "/": the window adds it before the query.
        QVERIFY(m_web.openOn(QStringLiteral("/client/nav?lang=zh")));
        QCOMPARE(m_web.window()->webUiUrl(), m_web.service().url("/client/nav/").toString() + "?lang=zh");
        QCOMPARE(m_web.window()->page()->url().path(), QStringLiteral("/client/nav/"));
        if (stays) {
            QVERIFY(WebTestKit::clickElement(m_web.window()->view(), link));
            QTRY_VERIFY_WITH_TIMEOUT(m_web.window()->page()->url().path().endsWith(QLatin1String("inside.html")), 20000);
            QVERIFY(m_web.catcher()->urls.isEmpty());
        } else {
            QVERIFY(WebTestKit::clickElement(m_web.window()->view(), link));
            QTRY_COMPARE_WITH_TIMEOUT(int(m_web.catcher()->urls.size()), 1, 20000);
            QCOMPARE(m_web.window()->page()->url().path(), QStringLiteral("/client/nav/"));
        }
    }

    void splashCountsAnEarlyFirstLoad_data()
    {
        QTest::addColumn<bool>("loads");        // the web UI loads, or its port is closed
        QTest::addColumn<bool>("endedBefore");  // the first load ended before the triggers were connected
        QTest::addColumn<int>("clockAheadMs");  // time on the splash clock when they are connected
        QTest::addColumn<bool>("fadesAtOnce");
        QTest::newRow("ready before, minimum ahead") << true << true << 0 << false;
        QTest::newRow("ready before, minimum over") << true << true << SplashCloser::kMinimumMs + 500 << true;
        QTest::newRow("failed before") << false << true << 0 << true;
        QTest::newRow("ready after") << true << false << 0 << false;
        QTest::newRow("failed after") << false << false << 0 << false;
    }
    void splashCountsAnEarlyFirstLoad()
    {
        QFETCH(bool, loads);
        QFETCH(bool, endedBefore);
        QFETCH(int, clockAheadMs);
        QFETCH(bool, fadesAtOnce);
        // The product's minimum, on a clock that moves only when told.
        constexpr int minimumMs = SplashCloser::kMinimumMs;
        // A failed load's network dialog is closed as it comes.
        m_watcher = std::make_unique<ModalWatcher>([](QWidget *widget) { widget->close(); });
        const QString address = loads ? m_web.service().url("/client/nav/").toString()
                                      : WebTestKit::closedPortUrl(QStringLiteral("/client/"));
        m_web.window().reset(WebTestKit::openWindow(address));
        QVERIFY(m_web.window());
        WebShellWindow *window = m_web.window().get();
        if (endedBefore) {
            QSignalSpy ended(window, loads ? &WebShellWindow::pageReady : &WebShellWindow::pageFailed);
            QVERIFY(ended.wait(20000));
        }
        QCOMPARE(window->firstLoad() != WebShellWindow::FirstLoad::Pending, endedBefore);

        SplashCloser closer(minimumMs, SplashCloser::kFallbackMs, nullptr, &m_clock);
        closer.startClock();
        m_clock.advance(clockAheadMs);
        qint64 fadeAtMs = -1;
        connect(&closer, &SplashCloser::fadeRequested, this, [&closer, &fadeAtMs] { fadeAtMs = closer.elapsedMs(); });
        QSignalSpy ended(window, loads ? &WebShellWindow::pageReady : &WebShellWindow::pageFailed);
        connectSplashTriggers(window, &closer);
        QCOMPARE(fadeAtMs >= 0, fadesAtOnce);
        if (!endedBefore)
            QVERIFY(ended.wait(20000));
        if (loads) {
            // A ready page waits out the minimum on the splash clock, and no longer.
            if (clockAheadMs < minimumMs) {
                m_clock.advance(minimumMs - closer.elapsedMs() - 1);
                QCOMPARE(fadeAtMs, qint64(-1));
                m_clock.advance(1);
            }
            QCOMPARE(fadeAtMs, qint64(std::max(minimumMs, clockAheadMs)));
        } else {
            // A failed load does not.
            QCOMPARE(fadeAtMs, qint64(clockAheadMs));
        }
        // Exactly once, whatever comes later.
        QSignalSpy again(&closer, &SplashCloser::fadeRequested);
        closer.onPageReady();
        closer.onPageFailed();
        m_clock.advance(minimumMs);
        QCOMPARE(again.size(), 0);
    }

private:
    ManualClock m_clock;
    WebShellFixture m_web;
    std::unique_ptr<ModalWatcher> m_watcher;
    QString m_foreign;
};

QTEST_MAIN(TestWebLog)
#include "tst_weblog.moc"
