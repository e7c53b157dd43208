#include "core/ServiceSettings.h"
#include "startup/InstalledVersionStore.h"
#include "tests/startup/OrvexProcess.h"
#include "tests/startup/XDisplay.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestApp.h"
#include "tests/support/VendorService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The built client, started as a user starts it, against the local vendor service.
// Each run is watched from the outside on a private X display: which windows it
// shows, how opaque its main window is, what it writes and how it ends.

namespace {

constexpr quint16 kLocalPort = 47631;
const QString kLocalBase = QStringLiteral("http://127.0.0.1:47631");
constexpr int kStartMs = 30000; // generous: the web engine starts cold on a busy machine

const QSize kSplashSize(945, 532);
const QSize kExpiredSize(400, 320);

// A web UI with one button over the whole page that closes the window through the
// bridge: it can only be pressed once the window takes input.
const char kClientPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillon</title>
<style>html,body{margin:0;height:100%}button{width:100%;height:100%;font-size:40px}</style></head>
<body><button id="close">关闭</button>
<script>
document.getElementById('close').addEventListener('click', function () {
  new QWebChannel(qt.webChannelTransport, function (channel) {
    channel.objects.shellBridge.closeWindow();
  });
});
</script></body></html>
)";

struct Windows
{
    qulonglong main = 0;
    qulonglong splash = 0;
    qulonglong expired = 0;
    QList<qulonglong> others;
};

Windows windowsOf(const XDisplay &x, qint64 pid)
{
    Windows found;
    for (const qulonglong id : x.visibleWindows(pid)) {
        const QSize size = x.geometry(id).size();
        if (size == kSplashSize)
            found.splash = id;
        else if (size == kExpiredSize)
            found.expired = id;
        else if (size == QSize(1756, 900) || size == QSize(1200, 900))
            found.main = id;
        else
            found.others << id;
    }
    return found;
}

// Centre of the solid block of one colour (runs of at least minRun pixels in a row;
// text of the same colour has only short runs), or (-1, -1).
QPoint centreOfBlock(const QImage &image, QRgb colour, int minRun)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        int run = 0;
        for (int x = 0; x <= image.width(); ++x) {
            if (x < image.width() && (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff)) {
                ++run;
                continue;
            }
            if (run >= minRun)
                box |= QRect(x - run, y, run, 1);
            run = 0;
        }
    }
    return box.isValid() ? box.center() : QPoint(-1, -1);
}

// The window's journal of load results writes the outcome as 1/0 or true/false.
bool loggedLoad(const QString &log, bool ok)
{
    const QString pattern = ok ? QStringLiteral("\\[loadFinished\\] ok=(1|true)\\b")
                               : QStringLiteral("\\[loadFinished\\] ok=(0|false)\\b");
    return log.contains(QRegularExpression(pattern));
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray versionAnswer(const QString &minVersion, const QString &downloadUrl = QString())
{
    return json({{QStringLiteral("code"), 0},
                 {QStringLiteral("data"), QJsonObject{{QStringLiteral("minVersion"), minVersion},
                                                      {QStringLiteral("downloadUrl"), downloadUrl}}}});
}

} // namespace

class TestStartupProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void normalStart_data();
    void normalStart();
    void expiredVersionStopsBeforeTheWindowShows_data();
    void expiredVersionStopsBeforeTheWindowShows();
    void failedFirstLoadRevealsAtOnceWithTheNetworkDialog();

private:
    std::unique_ptr<XDisplay> m_x;
    QTemporaryDir m_site;
    VendorService m_service;
};

void TestStartupProcess::initTestCase()
{
    if (ServiceSettings::baseUrl() != kLocalBase)
        QSKIP(qPrintable(QStringLiteral("the build talks to %1; these runs need a build for %2")
                             .arg(ServiceSettings::baseUrl(), kLocalBase)));
    setOrvexAppNames();
    m_x = std::make_unique<XDisplay>();
    if (!m_x->isValid())
        QSKIP(qPrintable(m_x->why()));

    QVERIFY(QDir().mkpath(m_site.filePath(QStringLiteral("client"))));
    QFile page(m_site.filePath(QStringLiteral("client/index.html")));
    QVERIFY(page.open(QIODevice::WriteOnly) && page.write(kClientPage) > 0);
    page.close();
    QVERIFY2(m_service.start(m_site.path(), false, kLocalPort), "the local vendor service could not take port 47631");
}

void TestStartupProcess::init()
{
    QVERIFY(m_service.reset());
}

void TestStartupProcess::normalStart_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the service's own answer (2.0)
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<bool>("firstRun"); // no data folder yet: the update journal drops its lines

    const QByteArray later = versionAnswer(QStringLiteral("2.40"), QStringLiteral("https://dl.quillon.example/q.exe"));
    QTest::newRow("older minimum") << QByteArray() << QByteArray("[]") << false;
    QTest::newRow("older minimum, first run") << QByteArray() << QByteArray("[]") << true;
    QTest::newRow("code other than 0")
        << QByteArray(R"({"code":7,"data":{"minVersion":"9.0"}})") << QByteArray("[]") << false;
    QTest::newRow("body not JSON") << QByteArray("<html>minVersion 9.0</html>") << QByteArray("[]") << false;
    QTest::newRow("three-part versions") << versionAnswer(QStringLiteral("2.40.1")) << QByteArray("[]") << false;
    // The gate gives up after 3000 ms; the late refusal is never read.
    QTest::newRow("answer after 5 s") << later << QByteArray(R"([{"delayMs":5000}])") << false;
}

void TestStartupProcess::normalStart()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, faults);
    QFETCH(bool, firstRun);

    const QString versionPath = QStringLiteral("/api/version");
    if (!answer.isEmpty())
        QVERIFY(m_service.setAnswer(versionPath, 200, answer));
    QVERIFY(m_service.setFault(versionPath, QJsonDocument::fromJson(faults).array()));

    OrvexProcess orvex(m_x->name());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.writeAppFile(QStringLiteral("installer.json"), R"({"version":"2.31.7"})"));
    if (!firstRun)
        orvex.makeAppDataFolder();
    QVERIFY(orvex.start());

    // The splash first, then the window fades in and takes input.
    QVERIFY(waitUntil([&] { return windowsOf(*m_x, orvex.pid()).splash || !orvex.isRunning(); }, kStartMs));
    QVERIFY(waitUntil([&] { return !orvex.isRunning() || [&] {
        const Windows now = windowsOf(*m_x, orvex.pid());
        return now.main && !now.splash && m_x->opacity(now.main) > 0.999;
    }(); }, kStartMs));
    QVERIFY(orvex.isRunning());
    const Windows shown = windowsOf(*m_x, orvex.pid());
    QCOMPARE(m_x->title(shown.main), QStringLiteral("Quillon"));
    QVERIFY(shown.others.isEmpty());
    QVERIFY(!shown.expired);

    // A click on the page closes the window through the bridge; the loop's result is the exit code.
    QVERIFY(waitUntil([&] { return loggedLoad(orvex.shellLog(), true); }, kStartMs));
    QVERIFY(m_x->click(m_x->geometry(shown.main).center()));
    QVERIFY(orvex.waitForExit(kStartMs));
    QCOMPARE(orvex.exitCode(), 0);

    // No updater beside the program: the check is skipped, journalled when the folder is there.
    if (firstRun)
        QCOMPARE(orvex.updateLog(), QString());
    else
        QVERIFY2(orvex.updateLog().contains(QStringLiteral("[ota] no update.exe beside app, skip (portable?)")),
                 qPrintable(orvex.updateLog()));
    QCOMPARE(InstalledVersionStore().displayVersion(), QStringLiteral("2.31.7"));
    QCOMPARE(m_service.requests(versionPath).size(), 1);
    QVERIFY(m_service.requests(QStringLiteral("/download/velmora-ota.json")).isEmpty());
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("[netDialog]")));
    QVERIFY(orvex.openedUrls().isEmpty());
}

void TestStartupProcess::expiredVersionStopsBeforeTheWindowShows_data()
{
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("pressButton");
    QTest::addColumn<QString>("opened");

    const QString address = QStringLiteral("https://dl.quillon.example/Quillon-2.40.exe");
    QTest::newRow("Escape") << address << false << QString();
    QTest::newRow("button opens the download address") << address << true << address;
    QTest::newRow("button without an address") << QString() << true << QString();
}

void TestStartupProcess::expiredVersionStopsBeforeTheWindowShows()
{
    QFETCH(QString, downloadUrl);
    QFETCH(bool, pressButton);
    QFETCH(QString, opened);

    QVERIFY(m_service.setAnswer(QStringLiteral("/api/version"), 200,
                                versionAnswer(QStringLiteral("2.32"), downloadUrl)));
    OrvexProcess orvex(m_x->name());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.start());

    QVERIFY(waitUntil([&] { return windowsOf(*m_x, orvex.pid()).expired || !orvex.isRunning(); }, kStartMs));
    QVERIFY(orvex.isRunning());
    // The splash is gone without fading and the main window is still the faint, unrevealed one.
    const Windows shown = windowsOf(*m_x, orvex.pid());
    QVERIFY(!shown.splash);
    QVERIFY(shown.main);
    QVERIFY2(m_x->opacity(shown.main) < 0.05, qPrintable(QString::number(m_x->opacity(shown.main))));

    if (pressButton) {
        // The green button, found on screen the way a user finds it.
        const QImage picture = m_x->grab(shown.expired);
        const QPoint button = centreOfBlock(picture, qRgb(0x67, 0xC2, 0x3A), 100);
        QVERIFY2(button.y() > picture.height() / 2, "no green button in the lower half of the dialog");
        QVERIFY(m_x->click(m_x->geometry(shown.expired).topLeft() + button));
    } else {
        QVERIFY(m_x->pressKey(shown.expired, QStringLiteral("Escape")));
    }
    QVERIFY(orvex.waitForExit(kStartMs));
    QCOMPARE(orvex.exitCode(), 0);
    QCOMPARE(orvex.openedUrls().trimmed(), opened);
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("[netDialog]")));
}

void TestStartupProcess::failedFirstLoadRevealsAtOnceWithTheNetworkDialog()
{
    // Every load of the web UI fails, a little after the version gate has answered.
    QVERIFY(m_service.setFault(QStringLiteral("/client/"),
                               QJsonDocument::fromJson(R"([{"delayMs":300,"dropConnection":true}])").array()));
    OrvexProcess orvex(m_x->name());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.start());

    QVERIFY(waitUntil([&] { return orvex.shellLog().contains(QStringLiteral("[netDialog] show")) || !orvex.isRunning(); }, kStartMs));
    QVERIFY(orvex.isRunning());
    QVERIFY(loggedLoad(orvex.shellLog(), false));
    // While the dialog waits for an answer the splash has gone and the window is there.
    Windows shown;
    QVERIFY(waitUntil([&] { return (shown = windowsOf(*m_x, orvex.pid()),
                              shown.main && !shown.splash && shown.others.size() == 1
                                  && m_x->opacity(shown.main) > 0.999); }, kStartMs));
    QCOMPARE(m_x->title(shown.others.first()), QStringLiteral("Quillon"));

    QVERIFY(m_x->pressKey(shown.others.first(), QStringLiteral("Escape")));
    QVERIFY(orvex.waitForExit(kStartMs));
    QCOMPARE(orvex.exitCode(), 0);
    QVERIFY(orvex.shellLog().contains(QStringLiteral("[netDialog] exit")));
}

QTEST_GUILESS_MAIN(TestStartupProcess)
#include "tst_startupprocess.moc"
