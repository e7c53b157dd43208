#include "update/InstallRecovery.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/update/UpdateScenario.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

#ifndef ORVEX_FAKE_UPDATER
#error "ORVEX_FAKE_UPDATER must name the fake updater program"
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

    const QString prefix = QStringLiteral("[ota] recovery of an unfinished install: ");
    using O = InstallRecovery::Outcome;
    QTest::newRow("nothing unfinished") << false << "run" << 0 << 0 << 10000 << int(O::NothingToDo) << QString();
    QTest::newRow("made whole") << true << "run" << 0 << 0 << 10000 << int(O::Recovered)
                                << prefix + QStringLiteral("updater exit=0");
    QTest::newRow("could not make it whole") << true << "run" << 1 << 0 << 10000 << int(O::Failed)
                                             << prefix + QStringLiteral("updater exit=1");
    QTest::newRow("no updater beside the program") << true << "missing" << 0 << 0 << 10000 << int(O::NotStarted)
                                                   << prefix + QStringLiteral("no updater copy");
    QTest::newRow("updater cannot be started") << true << "not executable" << 0 << 0 << 10000 << int(O::NotStarted)
                                               << prefix + QStringLiteral("updater did not start");
    QTest::newRow("updater never ends") << true << "run" << 0 << 30000 << 1500 << int(O::TimedOut)
                                        << prefix + QStringLiteral("no end after");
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

    const QString workFolder = m_home->path() + QStringLiteral("/Quillon 客户端/app.update");
    QCOMPARE(InstallRecovery::workFolder(appDir() + QLatin1Char('/')), workFolder);
    if (unfinished)
        QVERIFY(writeFile(workFolder + QStringLiteral("/journal"), "unfinished\n"));
    const QString installed = appDir() + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
    if (updater != QLatin1String("missing"))
        QVERIFY(QFile::copy(QStringLiteral(ORVEX_FAKE_UPDATER), installed));
    if (updater == QLatin1String("not executable"))
        QVERIFY(QFile::setPermissions(installed, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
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
        QVERIFY2(started.at(0).startsWith(AppPaths::tempFolder() + QLatin1Char('/')), qPrintable(started.at(0)));
        QCOMPARE(QFileInfo(started.at(0)).fileName(), QLatin1String(platform::updaterFileName()));
        QCOMPARE(started.mid(1), (QStringList{QStringLiteral("--recover"), QDir::toNativeSeparators(appDir()),
                                              QLatin1String(platform::programFileName())}));
    }
    // The bound holds: a hung updater is stopped at the time limit, not waited out.
    QVERIFY2(elapsed < timeoutMs + 8000, qPrintable(QString::number(elapsed)));
    // Nothing is left in the temporary folder, and the journal is the updater's to remove.
    QCOMPARE(QDir(AppPaths::tempFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QCOMPARE(QFileInfo::exists(workFolder + QStringLiteral("/journal")), unfinished);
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
        << QStringLiteral("[ota] last install: outcome=rolled-back files=2 reason=move failed error 32");
    const QByteArray cut(R"({"outcome":"ok","fil)");
    QTest::newRow("damaged JSON") << cut << unreadable.arg(cut.size());
    const QByteArray strange(R"({"outcome":"maybe","reason":"","files":1})");
    QTest::newRow("unknown outcome") << strange << unreadable.arg(strange.size());
    const QByteArray textCount(R"({"outcome":"ok","reason":"","files":"3"})");
    QTest::newRow("count not a number") << textCount << unreadable.arg(textCount.size());
    QTest::newRow("empty file") << QByteArray("\n") << unreadable.arg(1);
    QTest::newRow("absent") << QByteArray() << QString();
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

QTEST_GUILESS_MAIN(TestInstallRecovery)
#include "tst_installrecovery.moc"
