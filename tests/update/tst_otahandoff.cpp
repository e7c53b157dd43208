#include "tests/support/TestFiles.h"
#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"

#include <QFileInfo>
#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// The handoff to the external updater, end to end (see OtaFixture for the
// set-up): the list of staged files, the updater's copy and command line, the end of
// the process, and a start that the system refuses.
class TestOtaHandoff : public QObject
{
    Q_OBJECT

private:
    OtaFixture m_ota;

    QString updaterCopy() const
    {
        return AppPaths::tempFolder() + QLatin1Char('/') + QLatin1String(platform::updaterCopyFileName());
    }

    // Three changed files out of five; the unchanged ones keep the delta small.
    void prepareThreeChanged()
    {
        UpdateScenario &s = m_ota.scenario();
        for (const QString &same : {QStringLiteral("big.dat"), QStringLiteral("more.dat")}) {
            QVERIFY(s.install(same, QByteArray(65536, 's')));
            QVERIFY(s.publishFile(same, QByteArray(65536, 's')));
        }
        for (const QString &changed : {UpdateScenario::programName(), QStringLiteral("lib/x.dll"), QStringLiteral("资源/说明 文件.txt")}) {
            QVERIFY(s.install(changed, "old " + changed.toUtf8()));
            QVERIFY(s.publishFile(changed, "new " + changed.toUtf8()));
        }
        QVERIFY(s.publish());
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_ota.start()); }
    void init() { QVERIFY(m_ota.beginCase()); }
    void cleanup() { m_ota.endCase(); }
    void cleanupTestCase() { m_ota.stop(); }

    // The list names exactly the fetched files, in fetching order, one per line in
    // UTF-8; the updater gets five arguments, each whole despite the spaces; the
    // process then ends on its own with exit code 0.
    void handsOffAndEnds()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        prepareThreeChanged();
        qint64 hostPid = 0;
        const UpdateScenario::Run run = s.run({}, [&](QProcess &host) { hostPid = host.processId(); });

        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.output.isEmpty()); // no startupCheckDone: the start-up never goes on
        QVERIFY(s.waitForUpdaterRecord());

        // Files are fetched over parallel connections, so the service may see them in
        // another order than the delta's, which the list keeps: compare them sorted.
        QStringList fetched = s.storeFetches();
        QCOMPARE(fetched.size(), 3);
        const QString listPath = s.listFile();
        const QByteArray list = readFile(listPath);
        QVERIFY(list.endsWith(kTextEol));
        QStringList listed = QString::fromUtf8(list).split(QString::fromUtf8(kTextEol), Qt::SkipEmptyParts);
        QCOMPARE(listed.size(), 3);
        QByteArray relisted;
        for (const QString &file : std::as_const(listed))
            relisted += file.toUtf8() + kTextEol;
        QCOMPARE(relisted, list); // one path per line, nothing else
        listed.sort();
        fetched.sort();
        QCOMPARE(listed, fetched);

        QCOMPARE(s.updaterProgram(), updaterCopy());
        QCOMPARE(s.updaterArguments(),
                 (QStringList{QString::number(hostPid), QDir::toNativeSeparators(s.stagingDir()),
                              QDir::toNativeSeparators(s.appDir()), UpdateScenario::programName(),
                              QDir::toNativeSeparators(listPath)}));
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] handoff")),
                 QStringList{QStringLiteral("[ota] handoff to update.exe (staging=%1, per-file)").arg(s.stagingDir())});
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        // Recorded before the updater ran, in case the installation never happens.
        const QJsonObject state = UpdateScenario::state();
        QCOMPARE(state.value(QLatin1String("version")).toString(), QStringLiteral("2.40"));
        QCOMPARE(state.value(QLatin1String("failCount")).toInt(), 1);
        QCOMPARE(state.value(QLatin1String("stage")).toString(), QStringLiteral("handoff"));
        QCOMPARE(state.value(QLatin1String("reason")).toString(), QStringLiteral("pre-handoff"));
    }

    void staleUpdaterCopyReplaced()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        prepareThreeChanged();
        QVERIFY(writeFile(updaterCopy(), "a stale updater from an earlier update"));
        QVERIFY(QFile::setPermissions(updaterCopy(), QFileDevice::ReadOwner));

        const UpdateScenario::Run run = s.run();
        QCOMPARE(run.exitCode, 0);
        QVERIFY(s.waitForUpdaterRecord());
        const QString installed = s.appDir() + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
        QCOMPARE(readFile(updaterCopy()), readFile(installed));
        QCOMPARE(s.updaterProgram(), updaterCopy());
    }

    // The system refuses to start the updater (here: it may not be executed). The
    // attempt is recorded on top of the "pre-handoff" record, and start-up goes on.
    void startRefused()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost(false));
        prepareThreeChanged();
        qint64 hostPid = 0;
        const UpdateScenario::Run run = s.run({}, [&](QProcess &host) { hostPid = host.processId(); });

        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.output, QStringList{QStringLiteral("startupCheckDone")});
        const QStringList started = UpdateScenario::journal(QStringLiteral("[ota] startDetached failed"));
        QCOMPARE(started.size(), 1);
        const QRegularExpression line(
            QStringLiteral("^\\[ota\\] startDetached failed: err=\\d+ updater=%1 pid=%2 staging=%3$")
                .arg(QRegularExpression::escape(updaterCopy()), QString::number(hostPid),
                     QRegularExpression::escape(QDir::toNativeSeparators(s.stagingDir()))));
        QVERIFY2(line.match(started.first()).hasMatch(), qPrintable(started.first()));
        const QString reason = QStringLiteral("无法启动更新程序（可能被杀毒软件拦截）");
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=handoff kind=local local=2.31 target=2.40 reason=%1").arg(reason)});
        const QJsonObject state = UpdateScenario::state();
        QCOMPARE(state.value(QLatin1String("failCount")).toInt(), 2);
        // The updater never ran: no install is left pending to count against 2.40.
        QVERIFY(!state.contains(QLatin1String("pendingInstall")));
        QCOMPARE(state.value(QLatin1String("kind")).toString(), QStringLiteral("local"));
        QCOMPARE(state.value(QLatin1String("reason")).toString(), reason);
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
        QVERIFY(!QFileInfo::exists(s.updaterRecordPath()));
    }

    // Where the updater copy should go there is a folder that cannot be replaced.
    void updaterCannotBeCopied()
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        prepareThreeChanged();
        QVERIFY(writeFile(updaterCopy() + QStringLiteral("/occupied"), "x"));

        const UpdateScenario::Run run = s.run();
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=handoff kind=local local=2.31 target=2.40 reason=无法启动更新程序")});
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] handoff")).isEmpty());
        QCOMPARE(UpdateScenario::state().value(QLatin1String("failCount")).toInt(), 1);
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
    }

    // A published folder named like the list keeps the list from being written.
    void listCannotBeWritten_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QString>("stage");
        QTest::newRow("per file") << false << "download";
        QTest::newRow("full package") << true << "extract";
    }
    void listCannotBeWritten()
    {
        QFETCH(bool, full);
        QFETCH(QString, stage);
#ifdef Q_OS_WIN
        if (full && !QFileInfo::exists(qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/tar.exe")))
            QSKIP("no tar.exe (bsdtar, part of Windows 10 and later) in the system folder, as under Wine");
#endif
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.installHost());
        QVERIFY(s.install(UpdateScenario::programName(), "program 2.31"));
        QVERIFY(s.install(QStringLiteral("big.dat"), QByteArray(65536, 's')));
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program 2.40"));
        QVERIFY(s.publishFile(QStringLiteral("big.dat"), QByteArray(65536, 's')));
        QVERIFY(s.publishFile(QLatin1String(platform::updateListFileName()) + QStringLiteral("/inside.dll"), "inside"));
        QVERIFY(s.publish());
        if (full) {
            QJsonObject manifest = s.manifest();
            manifest.insert(QStringLiteral("otaBase"), QString());
            QVERIFY(s.serveSigned(manifest));
        }

        const UpdateScenario::Run run = s.run();
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=%1 kind=local local=2.31 target=2.40 reason=无法写入更新清单").arg(stage)});
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
        QVERIFY(s.updaterArguments().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestOtaHandoff)
#include "tst_otahandoff.moc"
