/*
 * Runs the update host through a delaying proxy and judges the outcome by its exit code, the
 * journal, the staging folder and the requests the service recorded. Service and proxy start once
 * for the whole class, while the fixture begins and ends a case around each test. A test calls
 * prepare() first, which points the client at the proxy and publishes the release, then sets its
 * fault rules, if any, and only then runs the host. Deliveries are checked by verifyHandedOff(),
 * the failing run in its own test.
 */
#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "tests/support/LatencyProxy.h"
#include "tests/support/VendorService.h"

#include <QDir>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

namespace {

constexpr int kRttMs = 100;
constexpr int kFiles = 200;
constexpr int kFileSize = 40 * 1024;

constexpr auto rule = &UpdateScenario::faultRule;

// The size has to be a multiple of 4: the buffer starts uninitialized and is filled in whole
// 32-bit words, 40960 bytes being 10240 of them. A remainder would keep whatever the memory held.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// Pads the number with zeros to three digits, so 3 gives lib/module003.dll.
QString moduleName(int i)
{
    return QStringLiteral("lib/module%1.dll").arg(i, 3, 10, QLatin1Char('0'));
}

// The value of an observation line ("<name> <value>") of the host, or -1.
int observed(const UpdateScenario::Run &run, const QString &name)
{
    for (const QString &line : run.output) {
        // The space after the name keeps a longer name with the same beginning from matching. The
        // first matching line decides, and text that is no number reads as 0.
        if (line.startsWith(name + QLatin1Char(' ')))
            return line.mid(name.size() + 1).toInt();
    }
    return -1;
}

} // namespace

// The incremental update of 200 changed files as a user far from the service meets
// it: every byte a round trip of 100 ms away (a proxy of ours in front of the local
// vendor service), the silent time-out at its product value.
class TestOtaLatency : public QObject
{
    Q_OBJECT

private:
    OtaFixture m_ota;
    LatencyProxy m_proxy;

    // 200 changed files of 40 KiB, and unchanged bulk that keeps the delta under half.
    void prepare()
    {
        UpdateScenario &s = m_ota.scenario();
        // Has to precede publish(), since the addresses published are taken from the client's base
        // URL; set later, they would not lead through the proxy.
        s.setClientBaseUrl(m_proxy.baseUrlFor(m_ota.service().baseUrl()));
        QVERIFY(s.installHost());
        QVERIFY(s.install(UpdateScenario::programName(), "program"));
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program"));
        // 12288 KiB unchanged against 200 x 40 = 8000 KiB changed puts the delta at about 39 % of
        // the release.
        const QByteArray bulk = randomBytes(12 * 1024 * 1024);
        QVERIFY(s.install(QStringLiteral("bulk.dat"), bulk));
        QVERIFY(s.publishFile(QStringLiteral("bulk.dat"), bulk));
        for (int i = 0; i < kFiles; ++i) {
            // Two separate draws give the installed and the published file the same size but
            // different content, which makes each module a changed file.
            QVERIFY(s.install(moduleName(i), randomBytes(kFileSize)));
            QVERIFY(s.publishFile(moduleName(i), randomBytes(kFileSize)));
        }
        QVERIFY(s.publish());
    }

    void verifyHandedOff(const UpdateScenario::Run &run)
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QVERIFY2(run.exitCode == 0, qPrintable(UpdateScenario::journal().join(QLatin1Char('\n'))));
        QVERIFY(s.waitForUpdaterRecord());
        QCOMPARE(s.updaterArguments().size(), 5);
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        QStringList listed = QString::fromUtf8(readFile(s.listFile()))
                                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString &line : listed)
            line = line.trimmed();
        // The program and bulk.dat are installed and published with equal content, so the list has
        // to hold the 200 modules and nothing more.
        QCOMPARE(listed.size(), kFiles);
        for (int i = 0; i < kFiles; ++i)
            QCOMPARE(readFile(s.stagingDir() + '/' + moduleName(i)), readFile(s.newDir() + '/' + moduleName(i)));
    }

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        QSKIP("the latency proxy is a Python program of the host, which a Windows test program under Wine "
              "cannot start: the latency is tested on Linux");
#endif
        QVERIFY(m_ota.start());
        // Comes after the service's start because the proxy needs the port the service listens on.
        QVERIFY(m_proxy.start(quint16(QUrl(m_ota.service().baseUrl()).port()), kRttMs, 600));
    }
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup() { m_ota.endCase(); }
    void cleanupTestCase()
    {
        m_proxy.stop();
        m_ota.stop();
    }

    void reachesTheHandoff()
    {
        prepare();
        verifyHandedOff(m_ota.scenario().run());
    }

    // Two wrong bodies of one file draw on its budget of three retries.
    void digestFailingTwiceStillSucceeds()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        const QString victim = moduleName(17);
        // The wrong body has the published file's exact length, so it arrives as a complete
        // transfer and fails on its digest; a short one would count as a transfer error and log
        // another line.
        QVERIFY(m_ota.service().setFault(
            s.storePath(victim), {rule({{"from", 1}, {"times", 2}, {"body", QString(kFileSize, QLatin1Char('w'))}})}));

        const UpdateScenario::Run run = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("200")});
        verifyHandedOff(run);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] hash mismatch")),
                 (QStringList{QStringLiteral("[ota] hash mismatch, retry 1: ") + victim,
                              QStringLiteral("[ota] hash mismatch, retry 2: ") + victim}));
        // Two wrong bodies and the right one: the rule covers requests 1 and 2 and leaves the
        // third alone.
        QCOMPARE(s.requests(s.storePath(victim)).size(), 3);
    }

    // The fourth failure of one file fails the attempt once: the failure line is the
    // journal's last, the other transfers are gone, nothing is left on disk.
    void fileFailingFourTimesFailsOnce()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        const QString victim = moduleName(3);
        // Four faults are the first request plus all three retries; with three, the last retry
        // would still deliver the file.
        QVERIFY(m_ota.service().setFault(s.storePath(victim), {rule({{"from", 1}, {"times", 4}, {"status", 503}})}));

        // Lingering after the failure gives transfers that were still under way time to show up in
        // the journal checked below.
        const UpdateScenario::Run run = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("200"),
                                               QStringLiteral("--linger-ms"), QStringLiteral("1500"),
                                               QStringLiteral("--report-replies"), QStringLiteral("1")});
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.output.count(QStringLiteral("startupCheckDone")), 1);
        // A missing line reads as -1, so this also fails when the host reported no count at all.
        QCOMPARE(observed(run, QStringLiteral("repliesRunning")), 0);

        // The error text names the address the client asked, which is the proxy's and not the
        // service's own.
        const QString url = s.clientBaseUrl() + s.storePath(QStringLiteral("lib/module003.dll"));
        const QString failed = QStringLiteral("[ota] FAILED: stage=download kind=network local=2.31 target=2.40 reason="
                                              "下载失败（Error transferring %1 - server replied: Service Unavailable）: %2")
                                   .arg(url, victim);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")), QStringList{failed});
        // Nothing of the other transfers follows it but the back-off it leads to.
        const QStringList all = UpdateScenario::journal();
        QCOMPARE(all.at(all.size() - 2), failed);
        QVERIFY2(all.constLast().startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s): 2.40 not blocked")),
                 qPrintable(all.constLast()));
        // The fourth failure schedules no retry, hence three retry lines for four requests.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] retry")).size(), 3);
        QCOMPARE(s.requests(s.storePath(victim)).size(), 4);
        QCOMPARE(UpdateScenario::state().value(QLatin1String("failCount")).toInt(), 1);
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
        QVERIFY(s.updaterArguments().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestOtaLatency)
#include "tst_otalatency.moc"
