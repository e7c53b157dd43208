// The demo web UI's layout section, driven like a user: pick a document, upload it
// as a layout job, watch its stages and result, read back the page map and the .docx.

#include "bridge/ShellBridge.h"
#include "layout/LayoutJobs.h"
#include "tests/layout/LayoutTestSupport.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/PageProbe.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWidget>

using namespace LayoutTestSupport;

// Takes one upload through the whole demo page: the bridge and page are set up, the script fills
// in the form and clicks, and the checks read what the page shows in its elements. Each click
// starts work that ends later, so a wait on the element it fills comes before the check of its
// content. The steps build on each other, since reading back and deleting need the finished job.
class TestLayoutDemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        useFakePowerShell();
        QVERIFY(m_server.start());
    }
    void cleanupTestCase() { restoreEnvironment(); }

    void uploadRunAndReadBack()
    {
        TestHome home;
        home.makeAppDataFolder();
        QWidget window;
        auto *bridge = new ShellBridge(&window);
        attachBridgeWindow(bridge, &window);
        BridgeFixture fixture(bridge);
        QWebEnginePage *page = fixture.page();
        bridge->setWebUiUrl(m_server.baseUrl() + QStringLiteral("/client/"));
        // Asks the page each time, so the bridge gets the address current at that moment, not the
        // one from before the load.
        bridge->setPageUrlSource([page] { return page->url(); });

        // The demo connects to the channel itself.
        QVERIFY(PageProbe::load(page, m_server.url(QStringLiteral("/client/"))));
        // The upload needs the channel, so the click must wait until this promise has resolved.
        QCOMPARE(fixture.eval(QStringLiteral("demo.bridgeReady.then(() => true)")).toBool(), true);

        // A .doc of 300 000 bytes, uploaded in 64 KiB chunks, converted by the stand-in.
        QCOMPARE(fixture.eval(QStringLiteral(
                                  "(() => { const bytes = new Uint8Array(300000);"
                                  " for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) & 255;"
                                  " const files = new DataTransfer();"
                                  " files.items.add(new File([bytes], '投标文件.doc'));"
                                  " document.getElementById('prep-file').files = files.files;"
                                  " document.getElementById('prep-chunk').value = '64';"
                                  " document.getElementById('prep-run').click(); return true; })()"))
                     .toBool(),
                 true);
        // Any non-empty string ends the wait, even "0", so the comparison that follows is what
        // tells success from failure.
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("document.getElementById('prep-result').dataset.ok"), 30000));
        QCOMPARE(fixture.eval(QStringLiteral("document.getElementById('prep-result').dataset.ok")).toString(),
                 QStringLiteral("1"));
        QCOMPARE(fixture.eval(QStringLiteral("document.getElementById('prep-stages').textContent")).toString(),
                 QStringLiteral("engine engine=wps\nconvert\nlayout pages=3\nlines total=3\n"
                                "done pages=3 paragraphs=3 engine=wps\n"));

        fixture.eval(QStringLiteral("document.getElementById('prep-pagemap-run').click()"));
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("document.getElementById('prep-pagemap').textContent"), 30000));
        const QString pagemap = fixture.eval(QStringLiteral("document.getElementById('prep-pagemap').textContent")).toString();
        QVERIFY2(pagemap.contains(QStringLiteral("引擎：wps")) && pagemap.contains(QStringLiteral("总页数：3"))
                     && pagemap.contains(QStringLiteral("每页行数：40,38,12")),
                 qPrintable(pagemap));

        fixture.eval(QStringLiteral("document.getElementById('prep-docx-run').click()"));
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("document.getElementById('prep-docx').dataset.size"), 30000));
        QCOMPARE(fixture.eval(QStringLiteral("document.getElementById('prep-docx').dataset.size")).toString(),
                 QStringLiteral("300000"));

        fixture.eval(QStringLiteral("document.getElementById('prep-cleanup').click()"));
        QVERIFY(PageProbe::waitForTrue(page, QStringLiteral("document.getElementById('prep-job').textContent.endsWith('已删除')"), 30000));
        // Checks the disk as well as the page's message: no job folder may remain. A root folder
        // that does not exist counts as empty too.
        QVERIFY(QDir(LayoutJobs::prepRoot()).isEmpty());
    }

private:
    VendorService m_server;
};

QTEST_MAIN(TestLayoutDemo)
#include "tst_layoutdemo.moc"
