#include "tests/startup/OrvexProcess.h"
#include "tests/startup/XDisplay.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestApp.h"
#include "tests/support/VendorService.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <signal.h>

// One client per user and session, seen from the outside: the built client started as
// a user starts it (often several times at once), on a private X display under a window
// manager, against the local vendor service.

namespace {

constexpr int kStartMs = 30000; // the web engine starts cold on a busy machine
constexpr int kSecondStartMs = 10000; // how long a second start may take here, loaded machine included

const char kClientPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillon</title></head>
<body style="background:#2b6cb0"><h1 style="color:white">Quillon</h1></body></html>
)";

// The main window is the only one of the client this wide.
qulonglong mainWindowOf(const XDisplay &x, qint64 pid)
{
    for (const qulonglong id : x.visibleWindows(pid)) {
        if (x.geometry(id).width() >= 1000)
            return id;
    }
    return 0;
}

bool revealed(const XDisplay &x, qint64 pid)
{
    const qulonglong window = mainWindowOf(x, pid);
    return window && x.visibleWindows(pid).size() == 1 && x.opacity(window) > 0.999;
}

int shellLogCount(const OrvexProcess &orvex, const QString &text)
{
    return orvex.shellLog().count(text);
}

} // namespace

class TestSingleClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void startsAtOnceLeaveOneClient_data();
    void startsAtOnceLeaveOneClient();
    void startAfterAKilledClientIsTheClient_data();
    void startAfterAKilledClientIsTheClient();
    void secondStartRaisesTheWindow_data();
    void secondStartRaisesTheWindow();
    void twoUsersHaveAClientEach();

private:
    std::unique_ptr<XDisplay> m_x;
    QProcess m_windowManager;
    QTemporaryDir m_site;
    VendorService m_service;
};

void TestSingleClient::initTestCase()
{
    setOrvexAppNames();
    m_x = std::make_unique<XDisplay>(QSize(1366, 768));
    if (!m_x->isValid())
        QSKIP(qPrintable(m_x->why()));
    // Raising and activation are the window manager's to grant: a real one runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_x->name());
    m_windowManager.setProcessEnvironment(environment);
    m_windowManager.setStandardOutputFile(QProcess::nullDevice());
    m_windowManager.setStandardErrorFile(QProcess::nullDevice());
    m_windowManager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    QVERIFY2(m_windowManager.waitForStarted(10000), "openbox did not start");

    QVERIFY(QDir().mkpath(m_site.filePath(QStringLiteral("client"))));
    QFile page(m_site.filePath(QStringLiteral("client/index.html")));
    QVERIFY(page.open(QIODevice::WriteOnly) && page.write(kClientPage) > 0);
    page.close();
    QVERIFY2(m_service.start(m_site.path()), "the local vendor service did not start");
}

void TestSingleClient::cleanupTestCase()
{
    if (m_windowManager.state() != QProcess::NotRunning) {
        m_windowManager.kill();
        m_windowManager.waitForFinished(5000);
    }
}

void TestSingleClient::init()
{
    QVERIFY(m_service.reset());
}

void TestSingleClient::startsAtOnceLeaveOneClient_data()
{
    QTest::addColumn<int>("starts");
    QTest::addColumn<bool>("whileRunning"); // a client is already up when they come
    for (int round = 1; round <= 20; ++round)
        QTest::addRow("ten at once, round %d", round) << 10 << false;
    QTest::newRow("double-click twice") << 2 << false;
    QTest::newRow("ten at once beside a running client") << 10 << true;
}

void TestSingleClient::startsAtOnceLeaveOneClient()
{
    QFETCH(int, starts);
    QFETCH(bool, whileRunning);

    OrvexProcess orvex(m_x->name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    orvex.makeAppDataFolder();
    // The first is started only to have the program and its environment in place; when
    // the row wants simultaneous starts it is one of them.
    QVERIFY(orvex.start());
    if (whileRunning)
        QVERIFY2(waitUntil([&] { return revealed(*m_x, orvex.pid()) || !orvex.isRunning(); }, kStartMs)
                     && orvex.isRunning(),
                 qPrintable(orvex.endReport()));
    std::vector<std::unique_ptr<QProcess>> others;
    for (int i = 1; i < starts; ++i) {
        others.push_back(std::make_unique<QProcess>());
        QVERIFY(orvex.startAnother(*others.back()));
    }

    // Of all of them one stays: either the first or one of the others took the lock.
    QVERIFY(waitUntil([&] {
        int running = orvex.isRunning() ? 1 : 0;
        for (const auto &process : others)
            running += process->state() != QProcess::NotRunning ? 1 : 0;
        return running <= 1;
    }, kSecondStartMs * 2));
    QProcess *survivor = nullptr;
    for (const auto &process : others) {
        if (process->state() != QProcess::NotRunning) {
            survivor = process.get();
            continue;
        }
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }
    if (whileRunning)
        QVERIFY2(!survivor && orvex.isRunning(), "a start beside a running client became a client");
    QVERIFY2(orvex.isRunning() != (survivor != nullptr), qPrintable(orvex.endReport()));
    const qint64 pid = survivor ? survivor->processId() : orvex.pid();

    // The one client shows one window, and every other start has asked it to come up.
    QVERIFY2(waitUntil([&] { return revealed(*m_x, pid); }, kStartMs), qPrintable(orvex.endReport()));
    QVERIFY(waitUntil([&] { return shellLogCount(orvex, QStringLiteral("[single] a second start: window raised"))
                                   == starts - 1; }, kSecondStartMs));
    for (const auto &process : others) {
        if (process.get() != survivor)
            QVERIFY(m_x->visibleWindows(process->processId()).isEmpty());
    }
    QVERIFY(!orvex.shellLog().contains(QStringLiteral("did not answer the hand-over")));
    if (survivor) {
        survivor->kill();
        survivor->waitForFinished(10000);
    }
}

void TestSingleClient::startAfterAKilledClientIsTheClient_data()
{
    QTest::addColumn<int>("round");
    for (int round = 1; round <= 10; ++round)
        QTest::addRow("kill -9, round %d", round) << round;
}

void TestSingleClient::startAfterAKilledClientIsTheClient()
{
    OrvexProcess orvex(m_x->name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    orvex.makeAppDataFolder();
    QVERIFY(orvex.start());
    // Killed at some point of its start: the lock goes with the process.
    QFETCH(int, round);
    QTest::qWait(150 * round);
    QVERIFY(::kill(static_cast<pid_t>(orvex.pid()), SIGKILL) == 0);
    QVERIFY(orvex.waitForExit(10000));

    QProcess next;
    QVERIFY(orvex.startAnother(next));
    QVERIFY2(waitUntil([&] { return revealed(*m_x, next.processId()) || next.state() == QProcess::NotRunning; },
                       kStartMs),
             qPrintable(orvex.endReport()));
    QVERIFY2(next.state() != QProcess::NotRunning, "the start after a killed client did not become the client");
    next.kill();
    next.waitForFinished(10000);
}

void TestSingleClient::secondStartRaisesTheWindow_data()
{
    QTest::addColumn<bool>("minimised");
    QTest::addColumn<QString>("shot");
    QTest::newRow("from minimised") << true << QStringLiteral("raised-from-minimised-1366x768.png");
    QTest::newRow("from behind another window") << false << QStringLiteral("raised-from-behind-1366x768.png");
}

void TestSingleClient::secondStartRaisesTheWindow()
{
    QFETCH(bool, minimised);
    QFETCH(QString, shot);

    OrvexProcess orvex(m_x->name(), m_service.baseUrl());
    QVERIFY(orvex.isValid());
    orvex.makeAppDataFolder();
    QVERIFY(orvex.start());
    QVERIFY2(waitUntil([&] { return revealed(*m_x, orvex.pid()) || !orvex.isRunning(); }, kStartMs)
                 && orvex.isRunning(),
             qPrintable(orvex.endReport()));
    const qulonglong window = mainWindowOf(*m_x, orvex.pid());

    // Something else gets the front: the window is minimised, or another window covers it.
    QProcess cover;
    if (minimised) {
        QVERIFY(m_x->minimise(window));
        QVERIFY(waitUntil([&] { return m_x->visibleWindows(orvex.pid()).isEmpty(); }, kSecondStartMs));
    } else {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_x->name());
        cover.setProcessEnvironment(environment);
        cover.start(QStringLiteral("xmessage"), {QStringLiteral("-geometry"), QStringLiteral("1366x768+0+0"),
                                                  QStringLiteral("cover")});
        QVERIFY(cover.waitForStarted(10000));
        // xmessage names no process on its window: it is known by having the input.
        QVERIFY(waitUntil([&] { const qulonglong active = m_x->activeWindow();
                                return active && active != window; }, kSecondStartMs));
    }

    QProcess second;
    QVERIFY(orvex.startAnother(second));
    QVERIFY(second.waitForFinished(kSecondStartMs));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(waitUntil([&] { return m_x->activeWindow() == window && m_x->visibleWindows(orvex.pid()).size() == 1; },
                       kSecondStartMs),
             qPrintable(orvex.endReport()));

    // What the user sees, kept where the screenshots of the start-up go.
    const QString shots = qEnvironmentVariable("ORVEX_SHOTS_DIR");
    if (!shots.isEmpty()) {
        QProcess grab;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_x->name());
        grab.setProcessEnvironment(environment);
        grab.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                              QDir(shots).filePath(shot)});
        grab.waitForFinished(20000);
    }
    if (cover.state() != QProcess::NotRunning) {
        cover.kill();
        cover.waitForFinished(5000);
    }
}

void TestSingleClient::twoUsersHaveAClientEach()
{
    // Two users: each has folders of their own (here two homes) and a client of their own.
    OrvexProcess first(m_x->name(), m_service.baseUrl());
    QVERIFY(first.isValid());
    first.makeAppDataFolder();
    QVERIFY(first.start());
    OrvexProcess second(m_x->name(), m_service.baseUrl());
    QVERIFY(second.isValid());
    second.makeAppDataFolder();
    QVERIFY(second.start());
    QVERIFY2(waitUntil([&] { return revealed(*m_x, first.pid()) && revealed(*m_x, second.pid()); }, kStartMs),
             qPrintable(first.endReport() + second.endReport()));
}

QTEST_GUILESS_MAIN(TestSingleClient)
#include "tst_singleclient.moc"
