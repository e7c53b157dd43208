#include "bridge/DeviceMac.h"
#include "core/ServiceSettings.h"
#include "tests/support/PageProbe.h"
#include "tests/support/ShellLogLines.h"
#include "tests/support/TestFiles.h"
#include "tests/web/ModalWatcher.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/EditableContextMenuView.h"
#include "web/ErrorOverlay.h"
#include <QPushButton>
#include <QLabel>
#include "web/WebShellPage.h"
#include "web/WebShellWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <algorithm>
#include <memory>

namespace {

// Already ends in "/", so the rows that fall back to it expect it unchanged.
const QString kDefault = QStringLiteral("http://127.0.0.1:47631/client/");

} // namespace

class TestWebShellWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A failure here makes Qt Test skip the whole class, as no case can run without the service.
    void initTestCase() { QVERIFY(m_web.start()); }
    // Qt Test calls init() and cleanup() around each data row too, so rows do not share a window.
    void init() { QVERIFY(m_web.beginCase()); }
    void cleanup() { m_web.endCase(); }

    // The rows fix the precedence and the checks: a variable beats the file, a file counts only
    // with a lower-case web scheme, and anything else falls back to the default. Surrounding white
    // space is cut from both sources.
    void addressResolution_data()
    {
        QTest::addColumn<QByteArray>("file");     // content of the address file; "-" for no file
        QTest::addColumn<QByteArray>("variable"); // the environment variable's value
        QTest::addColumn<QString>("resolved");
        QTest::newRow("nothing given") << QByteArray("-") << QByteArray() << kDefault;
        QTest::newRow("file between spaces") << QByteArray("  https://web.example/app \n") << QByteArray()
                                             << "https://web.example/app/";
        QTest::newRow("file with its slash") << QByteArray("https://web.example/app/") << QByteArray()
                                             << "https://web.example/app/";
        QTest::newRow("ftp file ignored") << QByteArray("ftp://web.example/") << QByteArray() << kDefault;
        QTest::newRow("empty file ignored") << QByteArray("") << QByteArray() << kDefault;
        QTest::newRow("HTTP in capitals ignored") << QByteArray("HTTPS://web.example/") << QByteArray() << kDefault;
        QTest::newRow("UTF-8 file") << QByteArray("https://web.example/标书") << QByteArray()
                                    << QStringLiteral("https://web.example/标书/");
        QTest::newRow("variable wins") << QByteArray("https://file.example/") << QByteArray(" https://env.example/x ")
                                       << "https://env.example/x/";
        // Unlike the file, the variable may carry any scheme; it still gets its closing "/".
        QTest::newRow("variable is not checked") << QByteArray("-") << QByteArray("file:///C:/ui")
                                                 << "file:///C:/ui/";
        // A blank variable still counts as given. It beats the file, and once trimmed to nothing
        // only the appended "/" is left.
        QTest::newRow("variable of spaces") << QByteArray("https://file.example/") << QByteArray("   ") << "/";
        // The "/" goes to the end of the path, before a query or fragment.
        QTest::newRow("query after the path") << QByteArray("-") << QByteArray("https://env.example/ui?lang=zh")
                                              << "https://env.example/ui/?lang=zh";
        // With no path at all the "/" goes between host and "?". The "/" that ends the query must
        // not pass for the path's closing one.
        QTest::newRow("query on the host") << QByteArray("https://web.example?lang=zh&x=/") << QByteArray()
                                           << "https://web.example/?lang=zh&x=/";
        QTest::newRow("query after the slash") << QByteArray("-") << QByteArray("https://env.example/?lang=zh")
                                               << "https://env.example/?lang=zh";
        QTest::newRow("fragment") << QByteArray("-") << QByteArray("https://env.example/ui#start")
                                  << "https://env.example/ui/#start";
        QTest::newRow("fragment after a query") << QByteArray("-") << QByteArray("https://env.example/ui?a=1#b")
                                                << "https://env.example/ui/?a=1#b";
    }
    void addressResolution()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, variable);
        QFETCH(QString, resolved);
        QTemporaryDir folder;
        const QString path = folder.path() + QStringLiteral("/files/web-ui-url.txt");
        // The folder is made for every row, so "-" tests a missing file in an existing folder.
        QVERIFY(QDir().mkpath(folder.path() + QStringLiteral("/files")));
        if (file != "-")
            QVERIFY(writeFile(path, file));
        // The raw bytes go straight through overrideFromValue(), so the test need not change the
        // process environment.
        QCOMPARE(WebShellWindow::resolveWebUiUrl(kDefault, path, ServiceSettings::overrideFromValue(variable)), resolved);
    }

    // The wide size, 1756 x 900, is used only when both sides fit. Otherwise the window is 1200 x
    // 900, with each side cut to the area.
    void windowSize_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        // The limit is inclusive: an area of just the wide size still gets it.
        QTest::newRow("exactly wide enough") << QSize(1756, 900) << QSize(1756, 900);
        QTest::newRow("full HD") << QSize(1920, 1040) << QSize(1756, 900);
        // 899 rows are too few for the wide size, so the width drops to 1200 and the height to the
        // smaller of 900 and 899.
        QTest::newRow("one row short") << QSize(1756, 899) << QSize(1200, 899);
        QTest::newRow("one column short") << QSize(1755, 1040) << QSize(1200, 900);
        // Smaller areas: the narrow size, cut to the area on the side it does not fit.
        QTest::newRow("1366 x 768 with a task bar") << QSize(1366, 728) << QSize(1200, 728);
        // Sizes are in scaled pixels: 1920 / 1.5 = 1280 and 1080 / 1.5 = 720, less 40 for the task
        // bar gives 680.
        QTest::newRow("1920 x 1080 at 150 %") << QSize(1280, 680) << QSize(1200, 680);
        // Here 1920 / 1.25 = 1536 and 1080 / 1.25 = 864, less 40 gives 824. The width is short of
        // 1756, so the narrow size applies.
        QTest::newRow("1920 x 1080 at 125 %") << QSize(1536, 824) << QSize(1200, 824);
        QTest::newRow("narrower than the narrow size") << QSize(1024, 1000) << QSize(1024, 900);
        QTest::newRow("smaller both ways") << QSize(800, 600) << QSize(800, 600);
    }
    void windowSize()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QCOMPARE(WebShellWindow::sizeForAvailableArea(available), size);
    }

    // The window is moved in by half the spare room on each axis: (1920 - 1756) / 2 = 82 and (1040
    // - 900) / 2 = 70.
    void windowPlace_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPoint>("topLeft");
        QTest::newRow("centred") << QRect(0, 0, 1920, 1040) << QSize(1756, 900) << QPoint(82, 70);
        // The area's own origin is added: 1920 + (1366 - 1200) / 2 = 2003, and 40 + 0 = 40.
        QTest::newRow("centred on an area that does not start at 0") << QRect(1920, 40, 1366, 728)
                                                                      << QSize(1200, 728) << QPoint(2003, 40);
        // A window larger than the area keeps its top-left corner (the page's title bar) inside.
        QTest::newRow("taller than the area") << QRect(0, 30, 1366, 700) << QSize(1200, 900) << QPoint(83, 30);
        // The spare width is 1000 - 1200 = -200. Halved it would put the window at x = 0, left of
        // the area, so x stays at 100; y is centred as usual at (800 - 600) / 2 = 100.
        QTest::newRow("wider than the area") << QRect(100, 0, 1000, 800) << QSize(1200, 600) << QPoint(100, 100);
    }
    void windowPlace()
    {
        QFETCH(QRect, area);
        QFETCH(QSize, size);
        QFETCH(QPoint, topLeft);
        QCOMPARE(WebShellWindow::placeInArea(area, size), topLeft);
    }

    void construction()
    {
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        WebShellWindow &w = *m_web.window();
        QVERIFY(w.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(w.isWindow());
        QCOMPARE(w.windowTitle(), QStringLiteral("Quillon"));
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QSize expected = WebShellWindow::sizeForAvailableArea(area.size());
        // Starts at its size and can grow: a fixed size could not be maximised.
        QCOMPARE(w.size(), expected);
        QVERIFY(w.minimumSize().width() <= expected.width() && w.minimumSize().height() <= expected.height());
        QCOMPARE(w.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QCOMPARE(w.pos(), WebShellWindow::placeInArea(area, expected));
        QVERIFY(area.contains(w.frameGeometry()));
        QCOMPARE(w.view()->geometry(), QRect(QPoint(0, 0), expected));

        QWebEngineProfile *profile = w.profile();
        QCOMPARE(profile->storageName(), QStringLiteral("VelmoraWebShell"));
        QVERIFY(!profile->isOffTheRecord());
        QCOMPARE(profile->persistentStoragePath(), m_web.home()->makeAppDataFolder() + QStringLiteral("/webstore"));
        QCOMPARE(profile->cachePath(),
                 QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/webcache"));
        QCOMPARE(profile->httpUserAgent(),
                 QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                "Chrome/131.0.0.0 Safari/537.36"));
        QVERIFY(!profile->settings()->testAttribute(QWebEngineSettings::ErrorPageEnabled));
        QVERIFY(profile->settings()->testAttribute(QWebEngineSettings::JavascriptCanAccessClipboard));
        QVERIFY(profile->settings()->testAttribute(QWebEngineSettings::JavascriptCanOpenWindows));
        const QList<QWebEngineScript> scripts = profile->scripts()->find(QStringLiteral("qwebchannel.js"));
        QCOMPARE(scripts.size(), 1);
        QCOMPARE(scripts.first().injectionPoint(), QWebEngineScript::DocumentCreation);
        QCOMPARE(scripts.first().worldId(), quint32(QWebEngineScript::MainWorld));
        QVERIFY(!scripts.first().runsOnSubFrames());
        QCOMPARE(w.view()->page(), static_cast<QWebEnginePage *>(w.page()));
        QVERIFY(w.overlay()->isHidden());

        // The page the web UI sees: the shell's user agent, the bridge on the channel.
        QSignalSpy ready(&w, &WebShellWindow::pageReady);
        QVERIFY(ready.wait(20000));
        QCOMPARE(PageProbe::evaluate(w.page(), QStringLiteral("navigator.userAgent")).toString(),
                 profile->httpUserAgent());
        QVERIFY(WebTestKit::connectBridge(w.view()));
        QCOMPARE(WebTestKit::callBridge(w.view(), QStringLiteral("appVersion")).toString(), QStringLiteral("2.31"));
    }

    // Opening the window loads the page once and loadWebUi() twice more. Each address must carry
    // its own "t" while the path and the caller's query stay as given, and the log must agree with
    // what the server received.
    void everyLoadHasItsOwnStamp()
    {
        const QString base = m_web.service().url("/client/nav/").toString();
        // Given without its last "/", which the window puts before the query.
        m_web.window().reset(WebTestKit::openWindow(base.chopped(1) + QStringLiteral("?lang=zh")));
        QVERIFY(m_web.window());
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);
        QVERIFY(ready.wait(20000));
        for (int i = 0; i < 2; ++i) {
            // A new spy for each round, and a wait before the next, so that one load is finished
            // before another can replace it.
            QSignalSpy finished(m_web.window()->page(), &QWebEnginePage::loadFinished);
            m_web.window()->loadWebUi();
            QVERIFY(finished.wait(20000));
        }
        const QStringList loads = shellLogMessages(QStringLiteral("[load] "));
        QCOMPARE(loads.size(), 3);
        QStringList stamps;
        for (const QString &line : loads) {
            // "[load] " is seven characters long; the rest of the line is the address.
            const QUrl url(line.mid(7));
            // This also shows that the "/" chopped off above was put back.
            QCOMPARE(url.toString(QUrl::RemoveQuery), base);
            const QUrlQuery query(url);
            QCOMPARE(query.queryItemValue(QStringLiteral("lang")), QStringLiteral("zh"));
            const QString t = query.queryItemValue(QStringLiteral("t"));
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d{13}$")).match(t).hasMatch(), qPrintable(line));
            stamps << t;
        }
        // Three entries remain only if no two loads shared a stamp.
        stamps.removeDuplicates();
        QCOMPARE(stamps.size(), 3);
        // The server saw each address.
        const QJsonArray requests = m_web.service().requests(QStringLiteral("/client/nav/"));
        QCOMPARE(requests.size(), 3);
        // The log and the request list are compared by position, so the order counts as well. Both
        // sides are parsed as QUrl, which compares addresses rather than raw text.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(QUrl(m_web.service().baseUrl() + requests[i].toObject().value("path").toString()),
                     QUrl(loads[i].mid(7)));
    }

    // There is no assertion after the last step: the armed warning pattern is what fails the test,
    // so it is set before the window exists.
    void pagesGoBeforeTheProfile()
    {
        // The engine complains when a profile dies under a living page.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("Release of profile requested")));
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/nav/").toString()));
        QVERIFY(m_web.window());
        QSignalSpy ready(m_web.window().get(), &WebShellWindow::pageReady);
        QVERIFY(ready.wait(20000));
        // A popup that never navigates keeps its page alive until the window goes.
        PageProbe::evaluate(m_web.window()->page(), QStringLiteral("!!window.open('')"));
        // The popup's page turns up as a child of the main page. Without it the reset below would
        // not cover a second living page.
        QTRY_VERIFY(!m_web.window()->page()->findChildren<QWebEnginePage *>().isEmpty());
        // Destroys the window with both pages still alive, which is the moment the warning would
        // appear.
        m_web.window().reset();
    }

    // The key names both the button "run-<key>" and the output element "out-<key>". Strings are
    // expected in quotes and booleans bare, the way the demo page prints results.
    void demoPageReachesTheBridge_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown");
        QTest::newRow("appVersion") << "appVersion" << "\"2.31\"";
        // Worked out at run time, as the value depends on the machine.
        QTest::newRow("mac") << "mac" << QStringLiteral("\"%1\"").arg(selectDeviceMac());
        QTest::newRow("canFileIo") << "canFileIo" << "true";
        QTest::newRow("copyToClipboard") << "copyToClipboard" << "true";
        QTest::newRow("openExternal") << "openExternal" << QStringLiteral("（无返回值）");
        QTest::newRow("openExternalDiag") << "openExternalDiag"
                                          << "\"ok=1 valid=1 scheme=https url=https://example.com/\"";
    }
    void demoPageReachesTheBridge()
    {
        QFETCH(QString, key);
        QFETCH(QString, shown);
        // Puts a different text in first, so the later clipboard check cannot pass on a leftover.
        QGuiApplication::clipboard()->setText(QStringLiteral("earlier"));
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        QWebEnginePage *page = m_web.window()->page();
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("window.shellBridge"), 20000));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("run-") + key));
        const QString out = QStringLiteral("document.getElementById('out-%1')").arg(key);
        // Waits until the page has counted one run, or the text could be read before the result is
        // in. dataset holds strings, so the loose "==" is needed to match 1.
        QVERIFY(PageProbe::waitForTrue(page, out + QStringLiteral(".dataset.runs == 1")));
        QCOMPARE(PageProbe::evaluate(page, out + QStringLiteral(".textContent")).toString(), shown);
        if (key == QLatin1String("copyToClipboard"))
            QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("标书检查 copy"));
        // The prefix covers both openExternal keys. Comparing the whole list also catches an
        // address opened twice; for the other keys nothing may be opened.
        if (key.startsWith(QLatin1String("openExternal")))
            QCOMPARE(m_web.catcher()->urls, QList<QUrl>{QUrl("https://example.com/")});
        else
            QVERIFY(m_web.catcher()->urls.isEmpty());
    }

    // The window has no frame, so minimising and closing have to travel from the page's buttons to
    // the window.
    void titleBarButtons()
    {
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("window.shellBridge"), 20000));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("btn-minimize")));
        // The click is handled asynchronously by the page, so the state is polled instead of
        // checked once.
        QTRY_VERIFY(m_web.window()->isMinimized());
        // The window is restored and exposed again before the next click, which needs a visible
        // page.
        m_web.window()->showNormal();
        QVERIFY(QTest::qWaitForWindowExposed(m_web.window().get()));
        QVERIFY(WebTestKit::clickElement(m_web.window()->view(), QStringLiteral("btn-close")));
        QTRY_VERIFY(!m_web.window()->isVisible());
    }

    void titleStripDoubleClickMaximises()
    {
        QVERIFY(m_web.service().setFault(QStringLiteral("/client/"), QJsonArray{QJsonObject{{"dropConnection", true}}}));
        ModalWatcher watcher([](QWidget *dialog) { dialog->hide(); });
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        WebShellWindow &w = *m_web.window();
        QTRY_VERIFY_WITH_TIMEOUT(w.overlay()->isVisible(), 20000);
        QWidget *strip = w.overlay()->findChild<QWidget *>(QStringLiteral("overlayTitleStrip"));
        QVERIFY(strip);
        const QSize normal = w.size();
        // Off the buttons, on the strip's title side.
        QTest::mouseDClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 3, strip->height() / 2));
        QTRY_VERIFY(w.isMaximized());
        QTRY_COMPARE(w.size(), QGuiApplication::primaryScreen()->availableGeometry().size());
        QTest::mouseDClick(strip, Qt::LeftButton, {}, QPoint(strip->width() / 3, strip->height() / 2));
        QTRY_VERIFY(!w.isMaximized());
        QTRY_COMPARE(w.size(), normal);
    }

    void pageDialogs_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("press");   // the button the user presses
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QVariant>("answer"); // what the page gets back

        const QString ok = QStringLiteral("确定"), cancel = QStringLiteral("取消");
        QTest::newRow("alert") << "alert('报告已生成') === undefined ? 'done' : 'not'" << ok << QStringList{ok} << QVariant(QStringLiteral("done"));
        QTest::newRow("confirm, accepted") << "confirm('报告已生成')" << ok << QStringList{ok, cancel} << QVariant(true);
        QTest::newRow("confirm, cancelled") << "confirm('报告已生成')" << cancel << QStringList{ok, cancel} << QVariant(false);
        QTest::newRow("prompt") << "prompt('报告已生成', '第一章')" << ok << QStringList{ok, cancel}
                                << QVariant(QStringLiteral("第一章"));
    }
    void pageDialogs()
    {
        QFETCH(QString, script);
        QFETCH(QString, press);
        QFETCH(QStringList, buttons);
        QFETCH(QVariant, answer);
        QString title, text;
        QStringList shown;
        ModalWatcher watcher([&](QWidget *dialog) {
            title = dialog->windowTitle();
            QPushButton *chosen = nullptr;
            for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
                if (!button->isVisible())
                    continue;
                shown << button->text();
                if (button->text() == press)
                    chosen = button;
            }
            for (const QLabel *label : dialog->findChildren<QLabel *>()) {
                if (label->isVisible() && !label->text().isEmpty())
                    text = label->text();
            }
            if (chosen)
                QTest::mouseClick(chosen, Qt::LeftButton);
            else
                dialog->close();
        });
        m_web.window().reset(WebTestKit::openWindow(m_web.service().url("/client/").toString()));
        QVERIFY(m_web.window());
        QVERIFY(PageProbe::waitForTrue(m_web.window()->page(), QStringLiteral("document.readyState === 'complete'"), 20000));
        const QVariant got = PageProbe::evaluate(m_web.window()->page(), script, 20000);
        QCOMPARE(watcher.seenCount(), 1);
        QCOMPARE(got, answer);
        // The product's name, not "Javascript Alert - <address>".
        QCOMPARE(title, QStringLiteral("Quillon"));
        QCOMPARE(text, QStringLiteral("报告已生成"));
        std::sort(shown.begin(), shown.end());
        std::sort(buttons.begin(), buttons.end());
        QCOMPARE(shown, buttons);
    }

private:
    WebShellFixture m_web;
};

// The class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_MAIN(TestWebShellWindow)
#include "tst_webshellwindow.moc"
