// The demo web UI's file and log sections, driven through its own buttons with the
// real bridge behind the page's own channel connection.
#include "bridge/ShellBridge.h"
#include "tests/exchange/FileDialogAnswer.h"
#include "tests/support/BridgeFixture.h"
#include "tests/support/PageProbe.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "web/BridgeWindow.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>
#include <QWidget>

#include <memory>

namespace {

// A marker stands in for a file that cannot be opened, so that a missing file never compares equal
// to empty content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestFileExchangeDemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void pickSaveAndUploadFromTheDemoPage();

private:
    // Sets the section's inputs, presses its button and returns what it showed.
    QJsonValue run(const QString &key, const QVariantMap &inputs = {});

    VendorService m_service;
    std::unique_ptr<TestHome> m_home;
    QByteArray m_savedHome;
    QByteArray m_savedLogUrl;
    // Must outlive m_fixture, whose bridge was made for this window.
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<BridgeFixture> m_fixture;
};

void TestFileExchangeDemo::initTestCase()
{
    setOrvexAppNames();
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    m_home->makeAppDataFolder();
    // Kept for cleanupTestCase(). HOME has to point into the test home before the page saves to
    // the desktop, or the file would land on the real one.
    m_savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(m_home->path()));
    QVERIFY(m_service.start());
    m_savedLogUrl = qgetenv("VELMORA_LOG_URL");
    qputenv("VELMORA_LOG_URL", m_service.url(QStringLiteral("/api/client-log")).toString().toUtf8());

    m_window = std::make_unique<QWidget>();
    auto *bridge = new ShellBridge(m_window.get());
    attachBridgeWindow(bridge, m_window.get());
    m_fixture = std::make_unique<BridgeFixture>(bridge);
    const QUrl webUi = m_service.url(QStringLiteral("/client/"));
    bridge->setWebUiUrl(webUi.toString());
    // The URL is asked for at call time, so it follows the page's navigation. The QPointer turns a
    // destroyed page into an empty URL instead of a dangling pointer.
    bridge->setPageUrlSource([page = QPointer<QWebEnginePage>(m_fixture->page())] { return page ? page->url() : QUrl(); });
    // The demo connects to the channel by itself.
    QVERIFY(PageProbe::load(m_fixture->page(), webUi));
    // Both are needed before run() may click: the bridge object from the channel and the buttons
    // of the demo.
    QVERIFY(PageProbe::waitForTrue(m_fixture->page(),
                                   QStringLiteral("window.shellBridge && document.getElementById('run-propPickOpen')")));
}

void TestFileExchangeDemo::cleanupTestCase()
{
    // The fixture goes before the window its bridge belongs to, and the home goes last, after
    // everything that may still use files in it.
    m_fixture.reset();
    m_window.reset();
    qputenv("HOME", m_savedHome);
    // qgetenv() returns an empty array for an unset variable too, so an empty value is restored by
    // unsetting it.
    if (m_savedLogUrl.isEmpty())
        qunsetenv("VELMORA_LOG_URL");
    else
        qputenv("VELMORA_LOG_URL", m_savedLogUrl);
    m_home.reset();
}

// Works through element ids built from the key: in-<key>-<input>, run-<key> and out-<key>. The
// result is what the output element shows, parsed as JSON where possible, or "<no result>" after
// 20 seconds without one.
QJsonValue TestFileExchangeDemo::run(const QString &key, const QVariantMap &inputs)
{
    for (auto it = inputs.cbegin(); it != inputs.cend(); ++it) {
        // The value becomes a JavaScript literal by way of a one-element JSON array, as
        // QJsonDocument writes no bare strings: 1000 turns into ["1000"][0]. Quotes and line
        // breaks are escaped on the way.
        m_fixture->eval(QStringLiteral("document.getElementById('in-%1-%2').value = %3")
                            .arg(key, it.key(), QString::fromUtf8(QJsonDocument(QJsonArray{it.value().toString()})
                                                                      .toJson(QJsonDocument::Compact)) + QStringLiteral("[0]")));
    }
    const QString out = QStringLiteral("document.getElementById('out-%1')").arg(key);
    // Read before the click. Waiting for the counter to rise, not for the text to change, also
    // works when a second run shows the same text as the first.
    const int runs = m_fixture->eval(out + QStringLiteral(".dataset.runs || 0")).toInt();
    m_fixture->eval(QStringLiteral("document.getElementById('run-%1').click()").arg(key));
    if (!PageProbe::waitForTrue(m_fixture->page(), QStringLiteral("Number(%1.dataset.runs || 0) > %2").arg(out).arg(runs),
                                20000))
        return QJsonValue(QStringLiteral("<no result>"));
    const QString text = m_fixture->eval(out + QStringLiteral(".textContent")).toString();
    // The brackets let a bare string or number parse as well as an object. Text that is not JSON
    // is returned as it stands.
    const QJsonDocument json = QJsonDocument::fromJson("[" + text.toUtf8() + "]");
    return json.isArray() ? json.array().at(0) : QJsonValue(text);
}

void TestFileExchangeDemo::pickSaveAndUploadFromTheDemoPage()
{
    const QString folder = m_home->path() + QStringLiteral("/docs");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/投标文件.bin");
    QByteArray content;
    // 7 and 256 share no factor, so the pattern repeats only after 256 bytes. As 1000 is no
    // multiple of 256, the chunks start at different points of it, and swapped chunks would change
    // the digest.
    for (int i = 0; i < 3001; ++i)
        content.append(char(i * 7 % 256));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }

    // Chunks of 1000 bytes: four of them, none on a 64-byte boundary of the digest.
    FileDialogAnswer answer(path);
    const QJsonObject picked = run(QStringLiteral("propPickOpen"), {{QStringLiteral("chunkSize"), QStringLiteral("1000")}}).toObject();
    QVERIFY(answer.answered());
    QCOMPARE(picked.value(QStringLiteral("name")).toString(), QStringLiteral("投标文件.bin"));
    QCOMPARE(picked.value(QStringLiteral("size")).toInt(), 3001);
    QCOMPARE(picked.value(QStringLiteral("chunks")).toInt(), 4);
    QCOMPARE(picked.value(QStringLiteral("sha256")).toString(),
             QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));

    // No job id is passed: the page remembers the file picked above, so this step and the next
    // depend on that pick.
    const QJsonObject beside = run(QStringLiteral("propBeginSave"), {{QStringLiteral("name"), QStringLiteral("副本.bin")},
                                                                     {QStringLiteral("chunkSize"), QStringLiteral("1024")}})
                                   .toObject();
    QCOMPARE(beside.value(QStringLiteral("path")).toString(), folder + QStringLiteral("/副本.bin"));
    QCOMPARE(readFile(folder + QStringLiteral("/副本.bin")), content);

    // Without inputs, the page picks the name itself: its own prefix before the name of the picked
    // file.
    const QJsonObject desktop = run(QStringLiteral("propBeginSaveToDesktop")).toObject();
    const QString onDesktop = m_home->path() + QStringLiteral("/Desktop/副本-投标文件.bin");
    QCOMPARE(desktop.value(QStringLiteral("path")).toString(), onDesktop);
    QCOMPARE(readFile(onDesktop), content);
    // The picked file and the copy beside it; a temporary file left over would be counted as a
    // third, hidden or not.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);

    QVERIFY(run(QStringLiteral("uploadLog"), {{QStringLiteral("reason"), QStringLiteral("演示")},
                                              {QStringLiteral("token"), QStringLiteral("demo-token")}})
                .isString());
    // Retried, because the request may reach the service after the page has shown its result.
    QTRY_COMPARE(m_service.requests(QStringLiteral("/api/client-log")).size(), 1);
    const QJsonObject headers = m_service.requests(QStringLiteral("/api/client-log"))
                                    .at(0).toObject().value(QStringLiteral("headers")).toObject();
    QCOMPARE(headers.value(QStringLiteral("authorization")).toString(), QStringLiteral("Bearer demo-token"));
    // Header values are kept to ASCII, so the reason travels as Base64 of its UTF-8 bytes.
    QCOMPARE(headers.value(QStringLiteral("x-reason")).toString(), QString::fromLatin1(QStringLiteral("演示").toUtf8().toBase64()));

    // Comes last, as it releases the picked file that the saves above read from.
    QCOMPARE(run(QStringLiteral("propCleanup")).toString(), QStringLiteral("已释放 投标文件.bin"));
}

QTEST_MAIN(TestFileExchangeDemo)
#include "tst_fileexchangedemo.moc"
