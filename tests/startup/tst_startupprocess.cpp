#include "core/ServiceSettings.h"
#include "startup/InstalledVersionStore.h"
#include "startup/VersionGate.h"
#include "tests/startup/OrvexProcess.h"
#include "startup/SplashScreen.h"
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

#include <algorithm>
#include <memory>

Q_DECLARE_METATYPE(XDisplay::Desktop)

// The built client, started as a user starts it, against the local vendor service.
// Each run is watched from the outside on a private X display: which windows it
// shows, how opaque its main window is, what it writes and how it ends.

namespace {

constexpr int kStartMs = 30000; // generous: the web engine starts cold on a busy machine

const QSize kSplashSize(945, 532);
// The expired notice is as tall as its text; its width is the card's, with the
// shadow's room around it where the screen blends.
const QList<int> kExpiredWidths{400, 460};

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

// The requests a run made, one line each, for a failure message.
QString describeRequests(const QJsonArray &requests)
{
    QStringList lines;
    for (const QJsonValue &value : requests) {
        const QJsonObject request = value.toObject();
        lines << QStringLiteral("#%1 at %2 ms: %3 %4 (%5)")
                     .arg(request.value(QLatin1String("seq")).toInt())
                     .arg(qint64(request.value(QLatin1String("time")).toDouble()))
                     .arg(request.value(QLatin1String("method")).toString(), request.value(QLatin1String("path")).toString(),
                          request.value(QLatin1String("headers")).toObject().value(QLatin1String("user-agent")).toString());
    }
    return lines.join(QLatin1Char('\n'));
}

struct Windows
{
    qulonglong main = 0;
    qulonglong splash = 0;
    qulonglong expired = 0;
    QList<qulonglong> others;
};

// The client's windows told apart by their size on the screen (physical pixels, so
// scaled); the main window is the only one this wide.
Windows windowsOf(const XDisplay &x, qint64 pid, double scale = 1.0)
{
    const auto near = [scale](const QSize &seen, const QSize &logical) {
        return qAbs(seen.width() - logical.width() * scale) <= 1 && qAbs(seen.height() - logical.height() * scale) <= 1;
    };
    Windows found;
    for (const qulonglong id : x.visibleWindows(pid)) {
        const QSize size = x.geometry(id).size();
        const bool expiredWidth = std::any_of(kExpiredWidths.begin(), kExpiredWidths.end(), [&](int width) {
            return qAbs(size.width() - width * scale) <= 1;
        });
        if (near(size, kSplashSize))
            found.splash = id;
        else if (expiredWidth && size.height() >= 320 * scale)
            found.expired = id;
        else if (size.width() >= 1000 * scale || size.width() >= 1000)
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

// Clicks the page's close button until the client has gone. A window first mapped at
// its reveal (where the screen does not blend) takes input a moment after it shows: the
// web engine drops a click that comes before.
bool clickUntilExit(const XDisplay &x, OrvexProcess &orvex, const QPoint &point)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kStartMs) {
        if (!x.click(point) && orvex.isRunning())
            return false;
        if (orvex.waitForExit(1000))
            return true;
    }
    return false;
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
    void splashShowsUntilTheReveal_data();
    void splashShowsUntilTheReveal();
    void failedFirstLoadRevealsAtOnceWithTheNetworkDialog();
    void windowFitsTheScreen_data();
    void windowFitsTheScreen();
    void windowFollowsTheWorkArea();

private:
    std::unique_ptr<XDisplay> m_x;
    QTemporaryDir m_site;
    VendorService m_service;
};

void TestStartupProcess::initTestCase()
{
    setOrvexAppNames();
    m_x = std::make_unique<XDisplay>();
    if (!m_x->isValid())
        QSKIP(qPrintable(m_x->why()));

    QVERIFY(QDir().mkpath(m_site.filePath(QStringLiteral("client"))));
    QFile page(m_site.filePath(QStringLiteral("client/index.html")));
    QVERIFY(page.open(QIODevice::WriteOnly) && page.write(kClientPage) > 0);
    page.close();
    QVERIFY2(m_service.start(m_site.path()), "the local vendor service did not start");
}

void TestStartupProcess::init()
{
    QVERIFY(m_service.reset());
}

void TestStartupProcess::normalStart_data()
{
    QTest::addColumn<QByteArray>("answer"); // empty: the service's own answer (2.0)
    QTest::addColumn<QByteArray>("faults");
    QTest::addColumn<bool>("firstRun"); // no data folder yet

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

    OrvexProcess orvex(m_x->name(), m_service.baseUrl());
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
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    const Windows shown = windowsOf(*m_x, orvex.pid());
    QCOMPARE(m_x->title(shown.main), QStringLiteral("Quillon"));
    // The class the installed desktop entry names (StartupWMClass), so docks group by it.
    QCOMPARE(m_x->windowClass(shown.main).value(1), QStringLiteral("VelmoraOrvex"));
    QVERIFY(shown.others.isEmpty());
    QVERIFY(!shown.expired);

    // A click on the page closes the window through the bridge; the loop's result is the exit code.
    QVERIFY(waitUntil([&] { return loggedLoad(orvex.shellLog(), true); }, kStartMs));
    QVERIFY(clickUntilExit(*m_x, orvex, m_x->geometry(shown.main).center()));
    QVERIFY2(orvex.exitCode() == 0, qPrintable(orvex.endReport()));

    // No updater beside the program: the check is skipped and journalled (the first run
    // too: the single-client lock makes the data folder before anything else).
    QVERIFY2(orvex.updateLog().contains(QStringLiteral("[ota] no update.exe beside app, skip (portable?)")),
             qPrintable(orvex.updateLog()));
    QCOMPARE(InstalledVersionStore().displayVersion(), QStringLiteral("2.31.7"));
    const QJsonArray asked = m_service.requests(versionPath);
    QVERIFY2(asked.size() == 1, qPrintable(describeRequests(asked)));
    QVERIFY(m_service.requests(QStringLiteral("/download/velmora-ota.json")).isEmpty());
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("[netDialog]")));
    QVERIFY(orvex.openedUrls().isEmpty());
}

void TestStartupProcess::expiredVersionStopsBeforeTheWindowShows_data()
{
    QTest::addColumn<XDisplay::Desktop>("desktop");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("pressButton");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<bool>("webUiDown"); // every load of the web UI would fail

    const QString address = QStringLiteral("https://dl.quillon.example/Quillon-2.40.exe");
    const QString longAddress = QStringLiteral("https://dl.quillon.example/releases/stable/windows/x64/2.40.1187/"
                                               "Quillon-Setup-2.40.1187-x64-full-offline.exe?channel=stable&lang=zh-CN");
    QTest::newRow("Escape") << XDisplay::Desktop::Compositor << address << false << QString() << false;
    QTest::newRow("button opens the download address")
        << XDisplay::Desktop::Compositor << address << true << address << false;
    // Without an address the button leads to the vendor's site.
    QTest::newRow("button without an address") << XDisplay::Desktop::Compositor << QString() << true
                                                << siteAddress(ServiceSettings::vendorSite()).toString() << false;
    // The failed load's dialog would come over the notice if the page were loaded.
    QTest::newRow("web UI down") << XDisplay::Desktop::Compositor << address << false << QString() << true;
    QTest::newRow("web UI down, no compositor") << XDisplay::Desktop::Bare << address << false << QString() << true;
    QTest::newRow("long address, window manager only")
        << XDisplay::Desktop::WindowManager << longAddress << true << longAddress << false;
}

void TestStartupProcess::expiredVersionStopsBeforeTheWindowShows()
{
    QFETCH(XDisplay::Desktop, desktop);
    QFETCH(QString, downloadUrl);
    QFETCH(bool, pressButton);
    QFETCH(QString, opened);
    QFETCH(bool, webUiDown);

    XDisplay x(QSize(1366, 768), desktop);
    QVERIFY2(x.isValid(), qPrintable(x.why()));
    QVERIFY(m_service.setAnswer(QStringLiteral("/api/version"), 200,
                                versionAnswer(QStringLiteral("2.32"), downloadUrl)));
    if (webUiDown)
        QVERIFY(m_service.setFault(QStringLiteral("/client/"),
                                   QJsonDocument::fromJson(R"([{"dropConnection":true}])").array()));
    OrvexProcess orvex(x.name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.start());

    QVERIFY(waitUntil([&] { return windowsOf(x, orvex.pid()).expired || !orvex.isRunning(); }, kStartMs));
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    // The notice and nothing else: the splash is gone without fading, no main window
    // was made and no page asked for, so nothing else can come up over the notice.
    Windows shown = windowsOf(x, orvex.pid());
    QVERIFY(!shown.splash);
    QVERIFY(!shown.main);
    QVERIFY(shown.others.isEmpty());
    QVERIFY(m_service.requests(QStringLiteral("/client/")).isEmpty());
    // Given the time a failed load's dialog would take to come.
    QTest::qWait(1500);
    shown = windowsOf(x, orvex.pid());
    QVERIFY(!shown.main && shown.others.isEmpty() && shown.expired);
    QVERIFY(m_service.requests(QStringLiteral("/client/")).isEmpty());

    // The card's corners show what lies below (the black root window of this screen),
    // its inside is white; the whole address is on it.
    const QImage picture = x.grab(shown.expired);
    QVERIFY(!picture.isNull());
    const QRect card = QRect(QPoint(0, 0), picture.size()).adjusted(
        picture.width() > 400 ? 30 : 0, picture.width() > 400 ? 24 : 0, picture.width() > 400 ? -30 : 0,
        picture.width() > 400 ? -36 : 0);
    QCOMPARE(picture.pixel(card.left() + 24, card.top() + 24) & 0xffffff, 0xffffffu);
    QVERIFY((picture.pixel(card.topLeft()) & 0xffffff) != 0xffffffu);

    if (pressButton) {
        // The green button, found on screen the way a user finds it.
        const QPoint button = centreOfBlock(picture, qRgb(0x67, 0xC2, 0x3A), 100);
        QVERIFY2(button.y() > picture.height() / 2, "no green button in the lower half of the dialog");
        QVERIFY(x.click(x.geometry(shown.expired).topLeft() + button));
    } else {
        QVERIFY(x.pressKey(shown.expired, QStringLiteral("Escape")));
    }
    QVERIFY(orvex.waitForExit(kStartMs));
    QVERIFY2(orvex.exitCode() == 0, qPrintable(orvex.endReport()));
    QCOMPARE(orvex.openedUrls().trimmed(), opened);
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("[netDialog]")));
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("[load]")));
}

void TestStartupProcess::splashShowsUntilTheReveal_data()
{
    QTest::addColumn<XDisplay::Desktop>("desktop");
    QTest::addColumn<double>("scale");
    QTest::newRow("compositor") << XDisplay::Desktop::Compositor << 1.0;
    QTest::newRow("window manager only") << XDisplay::Desktop::WindowManager << 1.0;
    QTest::newRow("bare screen") << XDisplay::Desktop::Bare << 1.0;
    QTest::newRow("bare screen at 150 %") << XDisplay::Desktop::Bare << 1.5;
}

void TestStartupProcess::splashShowsUntilTheReveal()
{
    QFETCH(XDisplay::Desktop, desktop);
    QFETCH(double, scale);

    XDisplay x(QSize(1920, 1080), desktop);
    QVERIFY2(x.isValid(), qPrintable(x.why()));
    OrvexProcess orvex(x.name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    if (scale != 1.0)
        orvex.setEnvironmentValue(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    QVERIFY(orvex.start());

    // The screen shows the splash's picture for as long as the splash is up: no window
    // of the client covers it, however faint it was asked to be.
    const QImage artwork = QImage(QStringLiteral(":/splash.png"))
                               .scaledToWidth(qRound(SplashScreen::kDisplayedWidth * scale), Qt::SmoothTransformation);
    QVERIFY(!artwork.isNull());
    int looks = 0;
    QString covered;
    const auto coverOver = [&](const QRect &where) {
        const QImage screen = x.grabScreen();
        int alike = 0, points = 0;
        for (int i = 1; i < 8; ++i) {
            for (int j = 1; j < 8; ++j) {
                const QPoint at(artwork.width() * i / 8, artwork.height() * j / 8);
                const QRgb want = artwork.pixel(at), got = screen.pixel(where.topLeft() + at);
                ++points;
                if (qAbs(qRed(want) - qRed(got)) + qAbs(qGreen(want) - qGreen(got)) + qAbs(qBlue(want) - qBlue(got)) < 60)
                    ++alike;
            }
        }
        return alike * 10 >= points * 9 ? QString() : QStringLiteral("%1 of %2 points as the artwork").arg(alike).arg(points);
    };
    QVERIFY(waitUntil([&] {
        if (!orvex.isRunning())
            return true;
        const Windows now = windowsOf(x, orvex.pid(), scale);
        if (now.splash) {
            const QString cover = coverOver(x.geometry(now.splash));
            // Counted only when the splash was still up after the picture was taken.
            if (windowsOf(x, orvex.pid(), scale).splash) {
                ++looks;
                covered = cover;
            }
            return !covered.isEmpty();
        }
        return looks > 0 && now.main && x.opacity(now.main) > 0.999;
    }, kStartMs));
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    QVERIFY2(covered.isEmpty(), qPrintable(QStringLiteral("splash covered at look %1: %2").arg(looks).arg(covered)));
    QVERIFY(looks > 0);
    const Windows shown = windowsOf(x, orvex.pid(), scale);
    QVERIFY(shown.main && !shown.splash);

    // Revealed whole and taking input: a click on the page closes the window.
    QVERIFY(waitUntil([&] { return loggedLoad(orvex.shellLog(), true); }, kStartMs));
    QVERIFY(clickUntilExit(x, orvex, x.geometry(shown.main).center()));
    QCOMPARE(orvex.exitCode(), 0);
}

void TestStartupProcess::failedFirstLoadRevealsAtOnceWithTheNetworkDialog()
{
    // Every load of the web UI fails, a little after the version gate has answered.
    QVERIFY(m_service.setFault(QStringLiteral("/client/"),
                               QJsonDocument::fromJson(R"([{"delayMs":300,"dropConnection":true}])").array()));
    OrvexProcess orvex(m_x->name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.start());

    QVERIFY(waitUntil([&] { return orvex.shellLog().contains(QStringLiteral("[netDialog] show")) || !orvex.isRunning(); }, kStartMs));
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    QVERIFY(loggedLoad(orvex.shellLog(), false));
    // While the dialog waits for an answer the splash has gone and the window is there.
    Windows shown;
    QVERIFY(waitUntil([&] { return (shown = windowsOf(*m_x, orvex.pid()),
                              shown.main && !shown.splash && shown.others.size() == 1
                                  && m_x->opacity(shown.main) > 0.999); }, kStartMs));
    QCOMPARE(m_x->title(shown.others.first()), QStringLiteral("Quillon"));

    QVERIFY(m_x->pressKey(shown.others.first(), QStringLiteral("Escape")));
    QVERIFY(orvex.waitForExit(kStartMs));
    QVERIFY2(orvex.exitCode() == 0, qPrintable(orvex.endReport()));
    QVERIFY(orvex.shellLog().contains(QStringLiteral("[netDialog] exit")));
}

void TestStartupProcess::windowFitsTheScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("panel"); // height of a desktop panel at the bottom, in pixels
    QTest::addColumn<double>("scale");
    QTest::addColumn<QSize>("logicalSize");

    QTest::newRow("1366 x 768") << QSize(1366, 768) << 0 << 1.0 << QSize(1200, 768);
    QTest::newRow("1366 x 768 with a panel") << QSize(1366, 768) << 40 << 1.0 << QSize(1200, 728);
    QTest::newRow("1280 x 720") << QSize(1280, 720) << 0 << 1.0 << QSize(1200, 720);
    QTest::newRow("1920 x 1080 at 125 %") << QSize(1920, 1080) << 0 << 1.25 << QSize(1200, 864);
    QTest::newRow("1920 x 1080 at 150 %") << QSize(1920, 1080) << 0 << 1.5 << QSize(1200, 720);
    QTest::newRow("1920 x 1080 at 150 % with a panel") << QSize(1920, 1080) << 60 << 1.5 << QSize(1200, 680);
    QTest::newRow("1920 x 1080") << QSize(1920, 1080) << 0 << 1.0 << QSize(1756, 900);
}

void TestStartupProcess::windowFitsTheScreen()
{
    QFETCH(QSize, screen);
    QFETCH(int, panel);
    QFETCH(double, scale);
    QFETCH(QSize, logicalSize);

    XDisplay x(screen);
    QVERIFY2(x.isValid(), qPrintable(x.why()));
    const QRect available(0, 0, screen.width(), screen.height() - panel);
    if (panel > 0)
        QVERIFY(x.setWorkArea(available));

    OrvexProcess orvex(x.name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    if (scale != 1.0)
        orvex.setEnvironmentValue(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    QVERIFY(orvex.start());

    Windows shown;
    QVERIFY(waitUntil([&] { return !orvex.isRunning() || (shown = windowsOf(x, orvex.pid(), scale),
                                                          shown.main && !shown.splash && x.opacity(shown.main) > 0.999); },
                      kStartMs));
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    const QRect frame = x.geometry(shown.main);
    QVERIFY2(available.contains(frame), qPrintable(QStringLiteral("window %1,%2 %3x%4 on %5x%6")
                                                       .arg(frame.x()).arg(frame.y()).arg(frame.width())
                                                       .arg(frame.height()).arg(available.width())
                                                       .arg(available.height())));
    QVERIFY2(qAbs(frame.width() - logicalSize.width() * scale) <= 1
                 && qAbs(frame.height() - logicalSize.height() * scale) <= 1,
             qPrintable(QStringLiteral("%1x%2").arg(frame.width()).arg(frame.height())));
    // Centred across, and as high as the area lets it be.
    QVERIFY(qAbs(frame.center().x() - available.center().x()) <= 1);

    // The page's own title bar is in reach: the page takes a click and closes the window.
    QVERIFY(waitUntil([&] { return loggedLoad(orvex.shellLog(), true); }, kStartMs));
    QVERIFY(clickUntilExit(x, orvex, frame.center()));
    QCOMPARE(orvex.exitCode(), 0);
}

void TestStartupProcess::windowFollowsTheWorkArea()
{
    // A panel that comes (or a scaling that changes) after the start shrinks the work
    // area: the window is cut down to it and kept inside, not left reaching past it.
    XDisplay x(QSize(1920, 1080));
    QVERIFY2(x.isValid(), qPrintable(x.why()));
    OrvexProcess orvex(x.name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    QVERIFY(orvex.start());
    Windows shown;
    QVERIFY(waitUntil([&] { return !orvex.isRunning() || (shown = windowsOf(x, orvex.pid()),
                                                          shown.main && !shown.splash && x.opacity(shown.main) > 0.999); },
                      kStartMs));
    QVERIFY2(orvex.isRunning(), qPrintable(orvex.endReport()));
    QCOMPARE(x.geometry(shown.main).size(), QSize(1756, 900));

    const QRect area(0, 0, 1920, 760);
    QVERIFY(x.setWorkArea(area));
    QVERIFY2(waitUntil([&] { return area.contains(x.geometry(shown.main)); }, kStartMs),
             qPrintable(QStringLiteral("%1x%2 at %3,%4").arg(x.geometry(shown.main).width())
                            .arg(x.geometry(shown.main).height()).arg(x.geometry(shown.main).x())
                            .arg(x.geometry(shown.main).y())));
    QCOMPARE(x.geometry(shown.main).width(), 1756);
    QVERIFY(waitUntil([&] { return loggedLoad(orvex.shellLog(), true); }, kStartMs));
    QVERIFY(clickUntilExit(x, orvex, x.geometry(shown.main).center()));
    QCOMPARE(orvex.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestStartupProcess)
#include "tst_startupprocess.moc"
