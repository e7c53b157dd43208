#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "tests/support/VendorService.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

const QByteArray kNewDll = QByteArrayLiteral("x new 2.40");
const QByteArray kWrongDll = QByteArrayLiteral("y new 2.40"); // same length, other content

constexpr auto rule = &UpdateScenario::faultRule;

} // namespace

// The per-file download, end to end: the shell's start-up (the update host) in an
// application folder of its own, the manifest and the file store published by
// ota-publish and served by the local vendor service, the fake updater at the end.
class TestOtaIncremental : public QObject
{
    Q_OBJECT

private:
    OtaFixture m_ota;

    // Installed 2.31; 2.40 changes lib/x.dll only (the large file keeps the delta small).
    void prepare()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        for (auto write : {&UpdateScenario::install, &UpdateScenario::publishFile}) {
            QVERIFY((s.*write)(UpdateScenario::programName(), "program"));
            QVERIFY((s.*write)(QStringLiteral("big.dat"), QByteArray(65536, 'b')));
            QVERIFY((s.*write)(QStringLiteral("资源/b c.dll"), "resource"));
        }
        QVERIFY(s.install(QStringLiteral("lib/x.dll"), "x old 2.31"));
        QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), kNewDll));
    }

    void verifyHandedOff(const UpdateScenario::Run &run, const QStringList &files)
    {
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!run.output.contains(QStringLiteral("startupCheckDone")));
        QVERIFY(m_ota.scenario().waitForUpdaterRecord());
        QCOMPARE(m_ota.scenario().updaterArguments().size(), 5);
        for (const QString &file : files)
            QCOMPARE(readFile(m_ota.scenario().stagingDir() + '/' + file),
                     readFile(m_ota.scenario().newDir() + '/' + file));
    }

    void verifyFailed(const UpdateScenario::Run &run, const QString &stage, const QString &reason,
                      const QString &kind = QStringLiteral("network"))
    {
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=%1 kind=%2 local=2.31 target=2.40 reason=%3")
                                 .arg(stage, kind, reason)});
        QCOMPARE(UpdateScenario::state().value(QLatin1String("failCount")).toInt(), 1);
        QCOMPARE(UpdateScenario::state().value(QLatin1String("reason")).toString(), reason);
        QVERIFY(!QFileInfo::exists(m_ota.scenario().stagingDir()));
        QVERIFY(m_ota.scenario().updaterArguments().isEmpty());
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] handoff")).isEmpty());
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_ota.start()); }
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup() { m_ota.endCase(); }
    void cleanupTestCase() { m_ota.stop(); }

    void pathsGoOutPercentEncoded()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publishFile(QStringLiteral("资源/b c.dll"), "resource 2.40"));
        QVERIFY(s.publish());

        const UpdateScenario::Run run = s.run();
        verifyHandedOff(run, {QStringLiteral("资源/b c.dll"), QStringLiteral("lib/x.dll")});
        const QJsonArray requests = s.requests(s.storePath(QStringLiteral("资源/b c.dll")));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0).toObject().value(QLatin1String("path")).toString(),
                 s.servicePath(QStringLiteral("files/%E8%B5%84%E6%BA%90/b%20c.dll")));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] delta:")),
                 QStringList{QStringLiteral("[ota] delta: 2 files, 0 MB")});
    }

    // The manifest and the files over HTTPS from a service whose certificate no system
    // trusts: the update goes through only with that certificate given to the client as
    // its CA (under Windows, Schannel checks the chain against the CAs Qt hands it).
    void deliveredOverHttps_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::newRow("certificate trusted") << true;
        QTest::newRow("certificate unknown") << false;
    }
    void deliveredOverHttps()
    {
        QFETCH(bool, trusted);
        UpdateScenario &s = m_ota.scenario();
        VendorService https;
        QVERIFY(https.start(QFileInfo(s.caseDir()).path(), true));
        QVERIFY(https.baseUrl().startsWith(QLatin1String("https://127.0.0.1:")));
        QVERIFY(QFileInfo(https.certificateFile()).size() > 0);
        s.setClientBaseUrl(https.baseUrl());
        prepare();
        QVERIFY(s.publish());

        QStringList options;
        if (trusted)
            options << QStringLiteral("--trust-cert") << https.certificateFile();
        const UpdateScenario::Run run = s.run(options);
        if (trusted) {
            verifyHandedOff(run, {QStringLiteral("lib/x.dll")});
            return;
        }
        // Nothing fetched, nothing handed off: the start goes on with the installed version.
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QVERIFY(s.updaterArguments().isEmpty());
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
    }

    // One file's transfers under scripted faults. The budget of three retries is
    // shared by transfer and digest failures.
    void retries_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QStringList>("retryLines"); // patterns, in order
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("reason"); // empty: the update is handed off

        const QString mismatch = QStringLiteral("^\\[ota\\] hash mismatch, retry %1: lib/x\\.dll$");
        const QString serverError = QStringLiteral("^\\[ota\\] retry %1 \\(Error transferring .*server replied: .*\\) : lib/x\\.dll$");
        QTest::newRow("three wrong bodies, then the right one")
            << QJsonArray{rule({{"from", 1}, {"times", 3}, {"body", QString::fromLatin1(kWrongDll)}})}
            << QStringList{mismatch.arg(1), mismatch.arg(2), mismatch.arg(3)} << 4 << QString();
        QTest::newRow("a fourth wrong body ends the attempt")
            << QJsonArray{rule({{"from", 1}, {"times", 4}, {"body", QString::fromLatin1(kWrongDll)}})}
            << QStringList{mismatch.arg(1), mismatch.arg(2), mismatch.arg(3)} << 4
            << QStringLiteral("文件校验失败: lib/x.dll");
        QTest::newRow("four server errors")
            << QJsonArray{rule({{"from", 1}, {"times", 4}, {"status", 503}})}
            << QStringList{serverError.arg(1), serverError.arg(2), serverError.arg(3)} << 4
            << QStringLiteral("下载失败（Error transferring %1 - server replied: Service Unavailable）: lib/x.dll");
        QTest::newRow("a transfer error and a digest failure share the budget")
            << QJsonArray{rule({{"nth", 1}, {"status", 500}}),
                          rule({{"nth", 2}, {"body", QString::fromLatin1(kWrongDll)}})}
            << QStringList{serverError.arg(1), mismatch.arg(2)} << 3 << QString();
        QTest::newRow("a short body is a transfer failure, not hashed")
            << QJsonArray{rule({{"nth", 1}, {"body", QString::fromLatin1(kNewDll.chopped(1))}})}
            << QStringList{QStringLiteral("^\\[ota\\] retry 1 \\(Unknown error\\) : lib/x\\.dll$")} << 2 << QString();
        QTest::newRow("a body past the manifest size is cut off")
            << QJsonArray{rule({{"nth", 1}, {"body", QString(400000, QLatin1Char('#'))}})}
            << QStringList{QStringLiteral("^\\[ota\\] retry 1 \\(Operation canceled\\) : lib/x\\.dll$")} << 2 << QString();
    }
    void retries()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(QStringList, retryLines);
        QFETCH(int, requests);
        QFETCH(QString, reason);
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publish());
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("lib/x.dll")), rules));

        const UpdateScenario::Run run = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("20")});
        QVERIFY2(run.finished, qPrintable(run.report()));

        QStringList lines = UpdateScenario::journal(QStringLiteral("[ota] retry"))
            + UpdateScenario::journal(QStringLiteral("[ota] hash mismatch"));
        // Journal order: sort by where each line stands in the journal.
        const QStringList all = UpdateScenario::journal();
        std::sort(lines.begin(), lines.end(), [&](const QString &a, const QString &b) { return all.indexOf(a) < all.indexOf(b); });
        QVERIFY2(lines.size() == retryLines.size(),
                 qPrintable(QStringLiteral("%1 retry lines, %2 expected; journal:\n%3\nhost: %4")
                                .arg(lines.size())
                                .arg(retryLines.size())
                                .arg(all.join(QLatin1Char('\n')), run.report())));
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(QRegularExpression(retryLines.at(i)).match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), requests);

        if (reason.isEmpty()) {
            verifyHandedOff(run, {QStringLiteral("lib/x.dll")});
        } else {
            const QString url = m_ota.service().url(s.storePath(QStringLiteral("lib/x.dll"))).toString();
            verifyFailed(run, QStringLiteral("download"), reason.contains(QLatin1String("%1")) ? reason.arg(url) : reason);
        }
    }

    // After three hash mismatches of one file the next file starts with a fresh budget.
    void budgetStartsAgainForTheNextFile()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publishFile(QStringLiteral("资源/b c.dll"), "resource 2.40"));
        QVERIFY(s.publish());
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("lib/x.dll")),
                                    {rule({{"from", 1}, {"times", 3}, {"body", QString::fromLatin1(kWrongDll)}})}));
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("资源/b c.dll")),
                                    {rule({{"from", 1}, {"times", 3}, {"status", 500}})}));

        const UpdateScenario::Run run = s.run({QStringLiteral("--file-retry-ms"), QStringLiteral("20")});
        verifyHandedOff(run, {QStringLiteral("lib/x.dll"), QStringLiteral("资源/b c.dll")});
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] hash mismatch")).size(), 3);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] retry")).size(), 3);
    }

    // A transfer that stalls is ended by the silent time-out long before its own
    // 30000 ms transfer time-out; the retry its abort schedules finds the attempt over.
    void stallEndedBySilentTimeout()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publish());
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("lib/x.dll")),
                                    {rule({{"nth", 1}, {"stallAfterBytes", 2}, {"stallMs", 4000}})}));

        const UpdateScenario::Run run = s.run({QStringLiteral("--silent-ms"), QStringLiteral("600"),
                                               QStringLiteral("--file-retry-ms"), QStringLiteral("50"),
                                               QStringLiteral("--linger-ms"), QStringLiteral("800")});
        verifyFailed(run, QStringLiteral("download"), QStringLiteral("静默更新超时"));
        QCOMPARE(run.output, QStringList{QStringLiteral("startupCheckDone")});
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), 1);
        // The abort is handled like any failed transfer, after the failure line and the
        // back-off it leads to.
        const QStringList all = UpdateScenario::journal();
        const int failedAt = all.indexOf(QRegularExpression(QStringLiteral("\\[ota\\] FAILED.*")));
        QCOMPARE(all.mid(failedAt + 2),
                 QStringList{QStringLiteral("[ota] retry 1 (Operation canceled) : lib/x.dll")});
        QVERIFY2(all.value(failedAt + 1).startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s)")),
                 qPrintable(all.value(failedAt + 1)));
    }

    // A retry is pending when the attempt fails: when its timer fires, nothing happens.
    void retryTimerAfterTheFailure()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publish());
        QVERIFY(m_ota.service().setFault(s.storePath(QStringLiteral("lib/x.dll")), {rule({{"nth", 1}, {"status", 500}})}));

        // The retry pause keeps its product value; the silent time-out falls inside it.
        const UpdateScenario::Run run = s.run({QStringLiteral("--silent-ms"), QStringLiteral("500"),
                                               QStringLiteral("--linger-ms"), QStringLiteral("2000")});
        verifyFailed(run, QStringLiteral("download"), QStringLiteral("静默更新超时"));
        QCOMPARE(run.output, QStringList{QStringLiteral("startupCheckDone")});
        QCOMPARE(s.requests(s.storePath(QStringLiteral("lib/x.dll"))).size(), 1);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] retry")).size(), 1);
        const QStringList all = UpdateScenario::journal();
        QVERIFY(all.at(all.size() - 2).startsWith(QStringLiteral("[ota] FAILED")));
        QVERIFY(all.constLast().startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s)")));
    }

    // A file already in the staging folder (put there after the start-up check cleared
    // it, while the manifest is on its way) is replaced by the downloaded copy.
    void existingStagedFileReplaced()
    {
        UpdateScenario &s = m_ota.scenario();
        prepare();
        QVERIFY(s.publish());
        QVERIFY(QDir().mkpath(s.stagingDir()));
        QVERIFY(m_ota.service().setFault(s.servicePath(QStringLiteral("velmora-ota.json")), {rule({{"delayMs", 1500}})}));

        bool planted = false;
        const UpdateScenario::Run run = s.run({}, [&](QProcess &) {
            if (!QTest::qWaitFor([&] { return !QFileInfo::exists(s.stagingDir()); }, 10000))
                return;
            planted = writeFile(s.stagingDir() + QStringLiteral("/lib/x.dll"),
                                                "a stale and much longer copy of the file");
        });
        QVERIFY(planted);
        verifyHandedOff(run, {QStringLiteral("lib/x.dll")});
    }
};

QTEST_GUILESS_MAIN(TestOtaIncremental)
#include "tst_otaincremental.moc"
