#include "tests/startup/OrvexProcess.h"
#include "tests/startup/XDisplay.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestApp.h"
#include "tests/support/VendorService.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Another user of the machine: a uid no one else runs as, with a home of its own that
// only it can open, and the built programs started under that uid (setpriv).
class OtherUser
{
public:
    explicit OtherUser(uid_t uid) : m_uid(uid), m_root(QStringLiteral("/tmp/orvex-other-user-XXXXXX"))
    {
        for (const char *folder : {"home/data", "home/cache", "home/config", "home/tmp", "home/run", "install"})
            QDir().mkpath(m_root.filePath(QString::fromLatin1(folder)));
        // The program finds its installation by its own path: a copy of its own.
        QFile::copy(QStringLiteral(ORVEX_EXECUTABLE), m_root.filePath(QStringLiteral("install/Orvex")));
        m_valid = m_root.isValid() && chownAll(m_root.path());
        ::chmod(QFile::encodeName(m_root.filePath(QStringLiteral("home/run"))).constData(), 0700);
    }
    bool isValid() const { return m_valid; }
    QString home() const { return m_root.filePath(QStringLiteral("home")); }
    QString dataFolder() const { return home() + QStringLiteral("/data/Halvenor/VelmoraOrvex"); }
    QString cacheFolder() const { return home() + QStringLiteral("/cache/Halvenor/VelmoraOrvex"); }

    void start(QProcess &process, const QString &program, const QString &display, const QString &serviceBase) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/cache"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        environment.insert(QStringLiteral("TMPDIR"), home() + QStringLiteral("/tmp"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home() + QStringLiteral("/run"));
        environment.insert(QStringLiteral("VELMORA_WEB_URL"), serviceBase + QStringLiteral("/client/"));
        environment.insert(QStringLiteral("VELMORA_VERSION_URL"), serviceBase + QStringLiteral("/api/version"));
        environment.insert(QStringLiteral("VELMORA_LOG_URL"), serviceBase + QStringLiteral("/api/client-log"));
        environment.insert(QStringLiteral("VELMORA_OTA_URL"), serviceBase + QStringLiteral("/download/velmora-ota.json"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(home());
        process.setStandardErrorFile(QProcess::nullDevice());
        const QString id = QString::number(m_uid);
        process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                                  QStringLiteral("--clear-groups"), QStringLiteral("--"), program});
    }
    QString program() const { return m_root.filePath(QStringLiteral("install/Orvex")); }

private:
    bool chownAll(const QString &root) const
    {
        bool ok = ::chown(QFile::encodeName(root).constData(), m_uid, m_uid) == 0;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext())
            ok = ::chown(QFile::encodeName(it.next()).constData(), m_uid, m_uid) == 0 && ok;
        return ok;
    }

    uid_t m_uid;
    QTemporaryDir m_root;
    bool m_valid = false;
};

// Owner and mode of a path, as "uid:mode" (octal), or "missing".
QString ownerAndMode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QStringLiteral("%1:%2").arg(st.st_uid).arg(st.st_mode & 07777, 0, 8);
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
    void twoUidsHaveAClientAndAnOfficeEach();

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

void TestSingleClient::twoUidsHaveAClientAndAnOfficeEach()
{
    if (::geteuid() != 0)
        QSKIP("a second uid needs root to start programs as it");
    // This user (root, the test's own folders) and another uid, at once.
    OrvexProcess first(m_x->name(), m_service.baseUrl());
    QVERIFY(first.isValid());
    first.makeAppDataFolder();
    QVERIFY(first.start());
    const uid_t otherUid = 60000 + uid_t(::getpid() % 4000);
    OtherUser other(otherUid);
    QVERIFY(other.isValid());
    QProcess second;
    other.start(second, other.program(), m_x->name(), m_service.baseUrl());
    QVERIFY(second.waitForStarted(10000));
    const auto stop = [](QProcess &process) {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    };
    QVERIFY2(waitUntil([&] { return revealed(*m_x, first.pid()) && revealed(*m_x, second.processId()); }, kStartMs),
             qPrintable(first.endReport() + QString::fromUtf8(second.readAllStandardOutput())));
    // The second client runs as the other uid (setpriv execs it: the same process).
    const QString status = QString::fromLatin1(
        [&] { QFile f(QStringLiteral("/proc/%1/status").arg(second.processId())); return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(); }());
    QVERIFY2(status.contains(QStringLiteral("\nUid:\t%1\t").arg(otherUid)), qPrintable(status.left(400)));
    // Each client is its own user's: its lock and profile in that user's data folder.
    QCOMPARE(ownerAndMode(other.dataFolder() + QStringLiteral("/client.lock")).section(u':', 0, 0),
             QString::number(otherUid));
    QVERIFY(QFileInfo::exists(other.dataFolder()));
    QVERIFY(QFileInfo::exists(AppPaths::appDataFolder() + QStringLiteral("/client.lock")));

    // Each lays out with an office of its own, at once: the office profile roots are
    // each user's alone (0700), and neither office is refused by the other's.
    QProcess rootOffice;
    rootOffice.start(QStringLiteral(ORVEX_OFFICE_OWNER), {});
    QProcess otherOffice;
    other.start(otherOffice, QStringLiteral(ORVEX_OFFICE_OWNER), m_x->name(), m_service.baseUrl());
    QVERIFY(rootOffice.waitForStarted(10000) && otherOffice.waitForStarted(10000));
    const auto profileOf = [](QProcess &office) {
        if (!office.canReadLine())
            office.waitForReadyRead(1000);
        return QString::fromUtf8(office.readLine()).trimmed().section(u' ', 1);
    };
    QString rootProfile;
    QString otherProfile;
    QVERIFY2(waitUntil([&] {
                 if (rootProfile.isEmpty())
                     rootProfile = profileOf(rootOffice);
                 if (otherProfile.isEmpty())
                     otherProfile = profileOf(otherOffice);
                 return (!rootProfile.isEmpty() && !otherProfile.isEmpty())
                        || rootOffice.state() == QProcess::NotRunning || otherOffice.state() == QProcess::NotRunning;
             }, kStartMs),
             "an office did not start");
    QVERIFY2(!otherProfile.isEmpty(), qPrintable(QStringLiteral("the other user's office: exit %1").arg(otherOffice.exitCode())));
    QVERIFY2(!rootProfile.isEmpty(), qPrintable(QStringLiteral("this user's office: exit %1").arg(rootOffice.exitCode())));
    QVERIFY2(otherProfile.startsWith(other.cacheFolder() + QLatin1Char('/')), qPrintable(otherProfile));
    const QString otherRoot = QFileInfo(otherProfile).path();
    QCOMPARE(ownerAndMode(otherRoot), QStringLiteral("%1:700").arg(otherUid));
    QCOMPARE(ownerAndMode(QFileInfo(rootProfile).path()), QStringLiteral("0:700"));
    QVERIFY(QFileInfo(rootProfile).path() != otherRoot);
    qInfo("offices: %s and %s", qPrintable(rootProfile), qPrintable(otherProfile));

    stop(rootOffice);
    stop(otherOffice);
    // Both clients still up: neither start took the other's place.
    QVERIFY(first.isRunning());
    QCOMPARE(second.state(), QProcess::Running);
    stop(second);
}

QTEST_GUILESS_MAIN(TestSingleClient)
#include "tst_singleclient.moc"
