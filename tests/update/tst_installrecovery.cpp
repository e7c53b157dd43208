#include "update/InstallRecovery.h"

#include "core/AppPaths.h"
#include "platform/InstallLock.h"
#include "platform/ProcessWatch.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestProcess.h"
#include "tests/update/UpdateScenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/time.h>
#endif

#ifndef ORVEX_FAKE_UPDATER
#error "ORVEX_FAKE_UPDATER must name the fake updater program"
#endif
#ifndef ORVEX_UPDATER
#error "ORVEX_UPDATER must name the updater program"
#endif
#ifndef ORVEX_RECOVERY_HOST
#error "ORVEX_RECOVERY_HOST must name the recovery host program"
#endif

// What the client does at its very start about the external updater: run its recovery
// form when an install was cut short, and journal the outcome the updater left.
class TestInstallRecovery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void recovery_data();
    void recovery();
    void lastInstall_data();
    void lastInstall();
    void lastInstallAtSomethingElse_data();
    void lastInstallAtSomethingElse();
    void workFolderHeldByAStuckUpdater();
    void startsKilledWhileWaitingLeaveNothingForLong();
    void leftoverCopiesAreSwept_data();
    void leftoverCopiesAreSwept();

private:
    QString appDir() const { return m_home->path() + QStringLiteral("/Quillon 客户端/app"); }
    QString recordPath() const { return m_home->path() + QStringLiteral("/updater-record.txt"); }
    QStringList record() const;

    std::unique_ptr<TestHome> m_home;
};

QStringList TestInstallRecovery::record() const
{
    QStringList lines = QString::fromUtf8(readFile(recordPath())).split(QLatin1Char('\n'));
    if (lines.size() < 2)
        return {};
    const int count = lines.at(1).toInt();
    return lines.mid(0, 1) + lines.mid(2, count);
}

void TestInstallRecovery::initTestCase()
{
    setOrvexAppNames();
}

void TestInstallRecovery::init()
{
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    m_home->makeAppDataFolder();
    QVERIFY(QDir().mkpath(appDir()));
    qputenv("ORVEX_FAKE_UPDATER_RECORD", QFile::encodeName(recordPath()));
}

void TestInstallRecovery::cleanup()
{
    qunsetenv("ORVEX_FAKE_UPDATER_RECORD");
    qunsetenv("ORVEX_FAKE_UPDATER_EXIT");
    qunsetenv("ORVEX_FAKE_UPDATER_SLEEP_MS");
    m_home.reset();
}

void TestInstallRecovery::recovery_data()
{
    QTest::addColumn<bool>("unfinished");   // the updater's journal is in its work folder
    QTest::addColumn<QString>("updater");   // "run", "missing", "not executable"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("runsMs");        // how long the updater goes on
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("line");      // the journal line, empty for none
    QTest::addColumn<bool>("planOnly");     // what is unfinished is the plan alone, no journal after it

    const QString prefix = QStringLiteral("[ota] recovery of an unfinished install: ");
    using O = InstallRecovery::Outcome;
    QTest::newRow("nothing unfinished") << false << "run" << 0 << 0 << 10000 << int(O::NothingToDo) << QString() << false;
    QTest::newRow("made whole") << true << "run" << 0 << 0 << 10000 << int(O::Recovered)
                                << prefix + QStringLiteral("updater exit=0") << false;
    QTest::newRow("could not make it whole") << true << "run" << 1 << 0 << 10000 << int(O::Failed)
                                             << prefix + QStringLiteral("updater exit=1") << false;
    QTest::newRow("no updater beside the program") << true << "missing" << 0 << 0 << 10000 << int(O::NotStarted)
                                                   << prefix + QStringLiteral("no updater copy") << false;
    QTest::newRow("updater cannot be started") << true << "not executable" << 0 << 0 << 10000 << int(O::NotStarted)
                                               << prefix + QStringLiteral("updater did not start") << false;
    // An updater stopped between its plan and its journal: the plan alone is recovered
    // (and so removed), never left beside the application.
    QTest::newRow("plan without a journal") << true << "run" << 0 << 0 << 10000 << int(O::Recovered)
                                            << prefix + QStringLiteral("updater exit=0") << true;
    // Given long enough to start and note its start on a busy machine: the recovery
    // stops it when it gives up.
    QTest::newRow("updater never ends") << true << "run" << 0 << 60000 << 8000 << int(O::TimedOut)
                                        << prefix + QStringLiteral("no end after") << false;
}

void TestInstallRecovery::recovery()
{
    QFETCH(bool, unfinished);
    QFETCH(QString, updater);
    QFETCH(int, exitCode);
    QFETCH(int, runsMs);
    QFETCH(int, timeoutMs);
    QFETCH(int, outcome);
    QFETCH(QString, line);
    QFETCH(bool, planOnly);

    const QString workFolder = m_home->path() + QStringLiteral("/Quillon 客户端/app.update");
    QCOMPARE(InstallRecovery::workFolder(appDir() + QLatin1Char('/')), workFolder);
    if (unfinished)
        QVERIFY(writeFile(workFolder + QLatin1Char('/')
                              + QLatin1String(planOnly ? platform::updateBackupManifestFileName()
                                                       : platform::updateJournalFileName()),
                          "unfinished\n"));
    const QString installed = appDir() + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
    if (updater != QLatin1String("missing"))
        QVERIFY(QFile::copy(QStringLiteral(ORVEX_FAKE_UPDATER), installed));
    if (updater == QLatin1String("not executable")) {
#ifdef Q_OS_WIN
        // Windows starts any file that holds a program; one that holds none it cannot start.
        QVERIFY(writeFile(installed, "not a program"));
#else
        QVERIFY(QFile::setPermissions(installed, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
#endif
    }
    qputenv("ORVEX_FAKE_UPDATER_EXIT", QByteArray::number(exitCode));
    qputenv("ORVEX_FAKE_UPDATER_SLEEP_MS", QByteArray::number(runsMs));

    QElapsedTimer clock;
    clock.start();
    const InstallRecovery::Outcome result =
        InstallRecovery::recoverUnfinishedInstall(appDir(), AppPaths::tempFolder(), timeoutMs);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(int(result), outcome);

    const QStringList journal = UpdateScenario::journal();
    if (line.isEmpty()) {
        QCOMPARE(journal, QStringList());
    } else {
        QCOMPARE(journal.size(), 1);
        QVERIFY2(journal.first().startsWith(line), qPrintable(journal.first()));
    }

    const bool ran = unfinished && updater == QLatin1String("run");
    QCOMPARE(QFileInfo::exists(recordPath()), ran);
    if (ran) {
        // A copy in a folder of its own under the temporary folder, in its recovery form.
        const QStringList started = record();
        QCOMPARE(started.size(), 4);
        QVERIFY2(QDir::fromNativeSeparators(started.at(0)).startsWith(AppPaths::tempFolder() + QLatin1Char('/')),
                 qPrintable(started.at(0)));
        QCOMPARE(QFileInfo(started.at(0)).fileName(), QLatin1String(platform::updaterFileName()));
        QCOMPARE(started.mid(1), (QStringList{QStringLiteral("--recover"), QDir::toNativeSeparators(appDir()),
                                              QLatin1String(platform::programFileName())}));
    }
    // The bound holds: a hung updater is stopped at the time limit, not waited out.
    QVERIFY2(elapsed < timeoutMs + 8000, qPrintable(QString::number(elapsed)));
    QCOMPARE(QFileInfo::exists(workFolder + QStringLiteral("/journal")), unfinished && !planOnly);
    // Nothing is left in the temporary folder, and the journal is the updater's to remove.
    QCOMPARE(QDir(AppPaths::tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(QFileInfo::exists(workFolder + QStringLiteral("/journal")), unfinished && !planOnly);
}

void TestInstallRecovery::lastInstall_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no record
    QTest::addColumn<QString>("line");       // empty: nothing journalled

    const QString unreadable = QStringLiteral("[ota] last install: outcome=unknown files=- reason=unreadable "
                                              "updater_result.json (%1 bytes)");
    QTest::newRow("ok") << QByteArray(R"({"outcome":"ok","reason":"","files":3})")
                        << QStringLiteral("[ota] last install: outcome=ok files=3 reason=");
    QTest::newRow("rolled back")
        << QByteArray(R"({"outcome":"rolled-back","reason":"新版本启动后退出，代码 1","files":4})")
        << QStringLiteral("[ota] last install: outcome=rolled-back files=4 reason=新版本启动后退出，代码 1");
    QTest::newRow("refused")
        << QByteArray(R"({"files":0,"outcome":"refused","reason":"bad entry: ../x"})")
        << QStringLiteral("[ota] last install: outcome=refused files=0 reason=bad entry: ../x");
    QTest::newRow("reason over two lines stays on one")
        << QByteArray(R"({"outcome":"rolled-back","reason":"move failed\nerror 32","files":2})")
        << QStringLiteral("[ota] last install: outcome=rolled-back files=2 reason=move failed\\nerror 32");
    const QByteArray cut(R"({"outcome":"ok","fil)");
    QTest::newRow("damaged JSON") << cut << unreadable.arg(cut.size());
    const QByteArray strange(R"({"outcome":"maybe","reason":"","files":1})");
    QTest::newRow("unknown outcome") << strange << unreadable.arg(strange.size());
    const QByteArray textCount(R"({"outcome":"ok","reason":"","files":"3"})");
    QTest::newRow("count not a number") << textCount << unreadable.arg(textCount.size());
    QTest::newRow("empty file") << QByteArray("\n") << unreadable.arg(1);
    QTest::newRow("absent") << QByteArray() << QString();
    const QByteArray tooLarge = R"({"outcome":"ok","reason":")" + QByteArray(70000, 'r') + R"(","files":1})";
    QTest::newRow("far too large") << tooLarge << unreadable.arg(tooLarge.size());
    QTest::newRow("long reason is cut")
        << R"({"outcome":"rolled-back","reason":")" + QByteArray(5000, 'r') + R"(","files":1})"
        << QStringLiteral("[ota] last install: outcome=rolled-back files=1 reason=") + QString(2000, QLatin1Char('r'))
               + QStringLiteral("…(+3000)");
}

void TestInstallRecovery::lastInstall()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, line);

    const QString path = InstallRecovery::resultFilePath();
    QCOMPARE(path, AppPaths::appDataFolder() + QStringLiteral("/updater_result.json"));
    if (!content.isEmpty())
        QVERIFY(writeFile(path, content));

    InstallRecovery::journalLastInstall(path);

    QCOMPARE(UpdateScenario::journal(), line.isEmpty() ? QStringList() : QStringList{line});
    QVERIFY(!QFileInfo::exists(path));
}


void TestInstallRecovery::lastInstallAtSomethingElse_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("folder") << "folder";
}

void TestInstallRecovery::lastInstallAtSomethingElse()
{
    // Read before the log and the window exist: what lies at the name must not stop the start.
    QFETCH(QString, kind);
    const QString path = InstallRecovery::resultFilePath();
    if (kind == QLatin1String("fifo")) {
#ifdef Q_OS_UNIX
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#else
        QSKIP("FIFOs are a POSIX matter");
#endif
    } else {
        QVERIFY(QDir().mkpath(path));
    }

    InstallRecovery::journalLastInstall(path);

    QCOMPARE(UpdateScenario::journal(),
             QStringList{QStringLiteral("[ota] last install: outcome=unknown files=- reason=unreadable "
                                        "updater_result.json (not a file)")});
    // A FIFO is gone with the start that saw it; a folder is not ours to remove.
    QCOMPARE(QFileInfo::exists(path), kind == QLatin1String("folder"));
}


void TestInstallRecovery::workFolderHeldByAStuckUpdater()
{
    // The real updater, in its recovery form, waits long for a lock that an updater
    // at work holds; the start does not wait with it.
    const QString workFolder = InstallRecovery::workFolder(appDir());
    QVERIFY(writeFile(workFolder + QStringLiteral("/journal"), "unfinished\n"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_UPDATER), appDir() + QLatin1Char('/') + QLatin1String(platform::updaterFileName())));
    platform::InstallLock stuck;
    unsigned long error = 0;
    // The lock's path is UTF-8, as the client passes it.
    QCOMPARE(stuck.acquire((workFolder + QLatin1Char('/') + QLatin1String(platform::updateLockFileName()))
                               .toUtf8()
                               .toStdString(),
                           &error),
             platform::InstallLock::Result::Acquired);

    // Deferred, not Failed: waited out, the updater would have given up on the lock itself.
    const InstallRecovery::Outcome result =
        InstallRecovery::recoverUnfinishedInstall(appDir(), AppPaths::tempFolder(), 60000, 1000);
    QCOMPARE(int(result), int(InstallRecovery::Outcome::Deferred));
    const QStringList journal = UpdateScenario::journal();
    QCOMPARE(journal.size(), 1);
    QVERIFY2(journal.first().startsWith(QStringLiteral("[ota] recovery of an unfinished install: work folder held by "
                                                       "another updater, left to the next start")),
             qPrintable(journal.first()));
    // The install is still unfinished for the next start; our copy has gone.
    QVERIFY(InstallRecovery::hasUnfinishedInstall(appDir()));
    QCOMPARE(QDir(AppPaths::tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());

    // Once the lock is free, the next start runs the recovery to its end.
    stuck.release();
    const InstallRecovery::Outcome next =
        InstallRecovery::recoverUnfinishedInstall(appDir(), AppPaths::tempFolder(), 60000, 1000);
    QVERIFY(next == InstallRecovery::Outcome::Recovered || next == InstallRecovery::Outcome::Failed);
    QVERIFY2(UpdateScenario::journal().last().startsWith(
                 QStringLiteral("[ota] recovery of an unfinished install: updater exit=")),
             qPrintable(UpdateScenario::journal().last()));
}

void TestInstallRecovery::leftoverCopiesAreSwept_data()
{
    QTest::addColumn<QString>("process"); // "gone", "running", "none"
    QTest::addColumn<int>("ageS");        // how old the folder is
    QTest::addColumn<bool>("swept");
    QTest::newRow("updater ended after its start was killed") << "gone" << 0 << true;
    QTest::newRow("updater still at work") << "running" << 0 << false;
    QTest::newRow("start killed before the updater ran") << "none" << 600 << true;
    QTest::newRow("another start copying now") << "none" << 0 << false;
}

void TestInstallRecovery::leftoverCopiesAreSwept()
{
    QFETCH(QString, process);
    QFETCH(int, ageS);
    QFETCH(bool, swept);
    // What a start killed while it waited for the recovery leaves: a folder of its own
    // holding the updater's copy and the id of the process started from it.
    const QString folder = AppPaths::tempFolder() + QStringLiteral("/velmora_recover-Ab12Cd");
    const QString copy = folder + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_FAKE_UPDATER), copy));
    // Neither the handoff's copy nor anything else of the temporary folder is touched.
    const QString handoffCopy = AppPaths::tempFolder() + QLatin1Char('/') + QLatin1String(platform::updaterCopyFileName());
    QVERIFY(writeFile(handoffCopy, "handoff"));
    QVERIFY(QDir().mkpath(AppPaths::tempFolder() + QStringLiteral("/zodarez_prep")));

    QProcess running;
    if (process != QLatin1String("none")) {
        qputenv("ORVEX_FAKE_UPDATER_SLEEP_MS", process == QLatin1String("running") ? "600000" : "0");
        running.start(copy, {QStringLiteral("--recover")});
        QVERIFY(running.waitForStarted());
        QVERIFY(writeFile(folder + QStringLiteral("/updater.pid"), QByteArray::number(running.processId()) + '\n'));
        if (process == QLatin1String("gone"))
            QVERIFY(running.waitForFinished());
    }
    if (ageS > 0) {
#ifdef Q_OS_UNIX
        const timeval past[2] = {{time(nullptr) - ageS, 0}, {time(nullptr) - ageS, 0}};
        QCOMPARE(::utimes(QFile::encodeName(folder).constData(), past), 0);
#else
        QSKIP("the folder's time is set the POSIX way");
#endif
    }

    const int removed = InstallRecovery::sweepRecoveryCopies(AppPaths::tempFolder());
    if (running.state() != QProcess::NotRunning) {
        running.kill();
        running.waitForFinished();
    }
    QCOMPARE(removed, swept ? 1 : 0);
    QCOMPARE(QFileInfo::exists(folder), !swept);
    QCOMPARE(UpdateScenario::journal(),
             swept ? QStringList{QStringLiteral("[ota] recovery of an unfinished install: removed 1 updater copies "
                                                "left by earlier starts")}
                   : QStringList());
    QCOMPARE(readFile(handoffCopy), QByteArray("handoff"));
    QVERIFY(QFileInfo(AppPaths::tempFolder() + QStringLiteral("/zodarez_prep")).isDir());
    if (!swept)
        QVERIFY(QDir(folder).removeRecursively());
    QVERIFY(QFile::remove(handoffCopy));
    QVERIFY(QDir(AppPaths::tempFolder() + QStringLiteral("/zodarez_prep")).removeRecursively());
}


void TestInstallRecovery::startsKilledWhileWaitingLeaveNothingForLong()
{
#ifndef Q_OS_UNIX
    QSKIP("the kill and the process ids are POSIX here");
#else
    // Three starts killed while their updater runs, each leaving its copy behind.
    const QString workFolder = InstallRecovery::workFolder(appDir());
    QVERIFY(writeFile(workFolder + QStringLiteral("/journal"), "unfinished\n"));
    QVERIFY(QFile::copy(QStringLiteral(ORVEX_FAKE_UPDATER), appDir() + QLatin1Char('/') + QLatin1String(platform::updaterFileName())));
    qputenv("ORVEX_FAKE_UPDATER_SLEEP_MS", "600000");
    QList<qint64> updaters;
    // Whatever the outcome, no updater of this test outlives it.
    const auto stopUpdaters = qScopeGuard([&updaters] {
        for (const qint64 pid : updaters)
            TestProcess::killIfFrom(pid, AppPaths::tempFolder());
    });
    // Ended, reaped or not: a zombie counts as gone, as it does for the sweep.
    const auto running = [](qint64 pid) {
        platform::ProcessWatch watch;
        std::string image;
        unsigned long error = 0;
        return watch.open(pid, std::string(), &image, &error) != platform::ProcessWatch::OpenResult::Gone;
    };
    for (int kill = 0; kill < 3; ++kill) {
        QFile::remove(recordPath());
        QProcess start;
        start.start(QStringLiteral(ORVEX_RECOVERY_HOST), {appDir()});
        QVERIFY(start.waitForStarted());
        // The updater has started once its record is there and the start has written its id.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recordPath()), 60000);
        const QString copyFolder = QFileInfo(record().value(0)).path();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(copyFolder + QStringLiteral("/updater.pid")), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!readFile(copyFolder + QStringLiteral("/updater.pid")).trimmed().isEmpty(), 60000);
        updaters << readFile(copyFolder + QStringLiteral("/updater.pid")).trimmed().toLongLong();
        start.kill();
        QVERIFY(start.waitForFinished());
    }
    const auto copies = [] {
        return QDir(AppPaths::tempFolder()).entryList({QStringLiteral("velmora_recover-*")}, QDir::Dirs | QDir::Hidden);
    };
    QCOMPARE(copies().size(), 3);

    // While their updaters run, the copies stay.
    QCOMPARE(InstallRecovery::sweepRecoveryCopies(AppPaths::tempFolder()), 0);
    QCOMPARE(copies().size(), 3);

    // Once they have gone, the next sweep takes every copy.
    for (const qint64 pid : updaters) {
        QVERIFY(TestProcess::killIfFrom(pid, AppPaths::tempFolder()));
        QTRY_VERIFY_WITH_TIMEOUT(!running(pid), 60000);
    }
    updaters.clear();
    QCOMPARE(InstallRecovery::sweepRecoveryCopies(AppPaths::tempFolder()), 3);
    QCOMPARE(copies(), QStringList());
    QVERIFY(UpdateScenario::journal().contains(
        QStringLiteral("[ota] recovery of an unfinished install: removed 3 updater copies left by earlier starts")));
#endif
}

QTEST_GUILESS_MAIN(TestInstallRecovery)
#include "tst_installrecovery.moc"
