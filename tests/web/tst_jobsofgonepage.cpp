// The jobs a page made end with the page: a new document in the main frame (a
// reload, a navigation inside the web UI) or an ended renderer ends the layout and
// file-exchange jobs, a running script included, with one log line; navigations that
// keep the document (history entries, fragments, a refused link) leave them alone.

#include "bridge/ShellBridge.h"
#include "core/ShellLog.h"
#include "exchange/FileExchangeJobs.h"
#include "layout/LayoutJobs.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/web/WebShellFixture.h"
#include "tests/web/WebTestKit.h"
#include "web/WebShellWindow.h"

#include "tests/support/PageProbe.h"
#include "web/EditableContextMenuView.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <signal.h>

using namespace LayoutTestSupport;

// Each data row gives the page the same work through its bridge: one running script, one layout
// job still in upload and one unfinished save. The row then ends or keeps the document in the way
// it names. The result is read from outside the page: the bridge's job counts, the folders on
// disk, the script's process and the shell log. init() points HOME below the fixture's folder, so
// the save's Desktop folder lies under m_user, and cleanup() puts the old value back. A row with
// an empty reason takes the early return and expects nothing to have ended.
class TestJobsOfGonePage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_web.start());
        useFakePowerShell();
    }
    void cleanupTestCase() { restoreEnvironment(); }
    void init()
    {
        QVERIFY(m_web.beginCase());
        // Read before it is replaced below, since cleanup() needs the old value.
        m_savedHome = qgetenv("HOME");
        m_user = m_web.home()->path() + QStringLiteral("/user");
        QVERIFY(QDir().mkpath(m_user));
        qputenv("HOME", QFile::encodeName(m_user));
    }
    void cleanup()
    {
        m_web.endCase();
        qputenv("HOME", m_savedHome);
    }

    void jobsEndWithTheirPage_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("reason"); // empty: the jobs stay
        QTest::newRow("reload") << "reload" << "new document";
        QTest::newRow("page of the web UI") << "navigate" << "new document";
        QTest::newRow("renderer ended") << "kill" << "renderer ended";
        QTest::newRow("history entry") << "pushState" << "";
        QTest::newRow("fragment") << "fragment" << "";
        QTest::newRow("refused foreign link") << "foreign" << "";
    }
    void jobsEndWithTheirPage()
    {
        QFETCH(QString, how);
        QFETCH(QString, reason);
        QVERIFY(m_web.openOn(QStringLiteral("/client/nav/")));
        WebShellWindow *window = m_web.window().get();
        QWebEngineView *view = window->view();
        QWebEnginePage *page = view->page();
        QVERIFY(WebTestKit::connectBridge(view));

        // A running script, a layout job still uploading, and an unfinished save.
        const QString running = WebTestKit::callBridge(view, QStringLiteral("prepBegin"), {QStringLiteral("hang.docx")}).toString();
        QVERIFY(!running.isEmpty());
        QVERIFY(WebTestKit::callBridge(view, QStringLiteral("prepAppend"), {running, QStringLiteral("QUJD")}).toBool());
        QVERIFY(WebTestKit::callBridge(view, QStringLiteral("prepStart"), {running}).toBool());
        // The start of the script is seen through its pid file: while that holds no number,
        // toLongLong() gives 0 and the wait goes on. Ending the page before this would leave no
        // process whose end could be checked.
        QVERIFY(QTest::qWaitFor([&] { return scriptPid(running) > 0; }, 20000));
        const qint64 pid = scriptPid(running);
        // This job gets neither prepAppend nor prepStart, so it stays in upload. With the running
        // one it makes the 2 layout jobs of the log line.
        const QString uploading = WebTestKit::callBridge(view, QStringLiteral("prepBegin"), {QStringLiteral("b.docx")}).toString();
        QVERIFY(!uploading.isEmpty());
        const QString save = WebTestKit::callBridge(view, QStringLiteral("propBeginSaveToDesktop"), {QStringLiteral("d.txt")}).toString();
        QVERIFY(WebTestKit::callBridge(view, QStringLiteral("propAppendSave"), {save, QStringLiteral("UEFSVA==")}).toBool());
        const QString desktop = m_user + QStringLiteral("/Desktop");
        // The unfinished save already has one file on the desktop. Hidden files are counted too,
        // so a partial file with a dot name cannot be missed here or in the check for an empty
        // folder at the end.
        QCOMPARE(QDir(desktop).entryList(QDir::Files | QDir::Hidden).size(), 1);

        const QUrl before = page->url();
        // In the scripts below, the comma expression makes true the value of the evaluation,
        // whatever the navigation itself returns.
        if (how == QLatin1String("reload")) {
            PageProbe::evaluate(page, QStringLiteral("location.reload(), true"));
        } else if (how == QLatin1String("navigate")) {
            PageProbe::evaluate(page, QStringLiteral("location.href = 'inside.html', true"));
        } else if (how == QLatin1String("kill")) {
            // The id must be positive: kill() with 0 would signal the test's own process group,
            // and with -1 every process it may signal.
            QVERIFY(page->renderProcessPid() > 0);
            ::kill(pid_t(page->renderProcessPid()), SIGKILL);
        } else if (how == QLatin1String("pushState")) {
            PageProbe::evaluate(page, QStringLiteral("history.pushState({}, '', 'elsewhere.html'), true"));
            QTRY_VERIFY(page->url().path().endsWith(QLatin1String("/elsewhere.html")));
        } else if (how == QLatin1String("fragment")) {
            PageProbe::evaluate(page, QStringLiteral("location.hash = 'part', true"));
            QTRY_COMPARE(page->url().fragment(), QStringLiteral("part"));
        } else {
            PageProbe::evaluate(page, QStringLiteral("location.href = window.foreign + '/echo-page?title=x', true"));
            // The address reaching the catcher shows that the link has been dealt with. Without
            // this wait the checks below could pass before anything had happened.
            QTRY_VERIFY(!m_web.catcher()->urls.isEmpty());
        }

        // For a reload this reads "[bridge] page gone (new document): ended 2 layout jobs, 1 file
        // jobs".
        const QString line = QStringLiteral("[bridge] page gone (%1): ended 2 layout jobs, 1 file jobs").arg(reason);
        if (reason.isEmpty()) {
            // Settled: the same document still answers and its jobs carry on.
            QTest::qWait(300);
            QCOMPARE(window->bridge()->layoutJobs()->jobCount(), 2);
            QCOMPARE(window->bridge()->fileExchangeJobs()->jobCount(), 1);
            // Another append under the old id shows that the save can still be continued, not just
            // that it is counted.
            QVERIFY(WebTestKit::callBridge(view, QStringLiteral("propAppendSave"), {save, QStringLiteral("UEFSVA==")}).toBool());
            QVERIFY(processAlive(pid));
            QVERIFY(!shellLogText().contains(QStringLiteral("[bridge] page gone")));
            return;
        }
        // The page's end arrives through the event loop, so the first count is polled. The file
        // job is then checked without a wait: it must have ended by the time the layout jobs have.
        QTRY_COMPARE_WITH_TIMEOUT(window->bridge()->layoutJobs()->jobCount(), 0, 20000);
        QCOMPARE(window->bridge()->fileExchangeJobs()->jobCount(), 0);
        QVERIFY2(shellLogText().contains(line), qPrintable(shellLogText()));
        // Both kinds of job share one line, so a second line would mean that the same end was
        // handled twice.
        QCOMPARE(shellLogText().count(QStringLiteral("[bridge] page gone")), 1);
        QCOMPARE(QDir(desktop).entryList(QDir::Files | QDir::Hidden), QStringList());
        // The process and its folder may outlast the job count, hence the polling. The uploading
        // job has no script, and its folder must be gone by then without a further wait.
        QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(jobDir(running)), 15000);
        QVERIFY(!QFileInfo::exists(jobDir(uploading)));
        // Only the "navigate" row is tested here, which must have changed the address; for the
        // other rows the second half is true at once.
        QVERIFY(page->url() != before || how != QLatin1String("navigate"));
    }

private:
    static QString jobDir(const QString &id) { return LayoutJobs::prepRoot() + QLatin1Char('/') + id; }
    // The stand-in writes its process id into the job folder.
    static qint64 scriptPid(const QString &id) { return readFile(jobDir(id) + QStringLiteral("/pid")).toLongLong(); }
    // The log is read afresh at each call, so a later check sees the lines added since.
    static QString shellLogText() { return QString::fromUtf8(readFile(shellLogPath())); }

    WebShellFixture m_web;
    QByteArray m_savedHome;
    QString m_user;
};

QTEST_MAIN(TestJobsOfGonePage)
#include "tst_jobsofgonepage.moc"
