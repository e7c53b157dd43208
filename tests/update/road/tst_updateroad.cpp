#include "tests/update/road/RoadClient.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"
#include "tests/startup/XDisplay.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestProcess.h"
#include "tests/support/VendorService.h"
#include "tests/update/PublishTool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <memory>

#ifndef ORVEX_EXECUTABLE
#error "ORVEX_EXECUTABLE, ORVEX_UPDATER, ORVEX_UPDATER_TIMED, ORVEX_NEXT_EXECUTABLE, ORVEX_NEXT_VERSION and ORVEX_BAD_RELEASE must be set"
#endif

// The update road as a user meets it: an installed client finds a newer version on the
// vendor service, fetches it (from the service, or from Debian's nginx where the CDN
// would be), hands it to the real updater and ends; the updater installs
// it and starts the program again, which comes up as the new version. Every program is a
// real process; the web UI is a page of ours that reports the version the bridge gives
// and closes the window when told.

namespace {

const QString kOld = QStringLiteral("2.31");
const QString kNew = QStringLiteral(ORVEX_NEXT_VERSION);
constexpr int kStepMs = 90000; // each step of a road; generous, the web engine starts cold
constexpr int kPollMs = 100;

const char kReportPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillon</title></head>
<body><h1 id="version">…</h1>
<script>
new QWebChannel(qt.webChannelTransport, function (channel) {
  var bridge = channel.objects.shellBridge;
  bridge.appVersion(function (version) {
    document.getElementById('version').textContent = version;
    fetch('/road/report?version=' + encodeURIComponent(version), {cache: 'no-store'}).catch(function () {});
    var poll = function () {
      fetch('/road/close', {cache: 'no-store'})
        .then(function (answer) { return answer.text(); })
        .then(function (text) { if (text.trim() === 'close') bridge.closeWindow(); else setTimeout(poll, 300); },
              function () { setTimeout(poll, 300); });
    };
    poll();
  });
});
</script></body></html>
)";

// A log's lines without their "[MM-dd HH:mm:ss.zzz] " stamps.
QStringList messages(const QString &path)
{
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    QStringList lines;
    for (QString line : QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line.remove(QLatin1Char('\r'));
        lines.append(line.remove(stamp));
    }
    return lines;
}

QStringList startingWith(const QStringList &lines, const QString &prefix)
{
    QStringList selected;
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            selected.append(line);
    }
    return selected;
}

} // namespace

class TestUpdateRoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void updatesAndComesBackAsTheNewVersion_data();
    void updatesAndComesBackAsTheNewVersion();
    void brokenReleaseIsRolledBack();
    void lateManifestIsStagedAndInstalledAtTheNextStart();
    void startDuringTheUpdateHandsOver();
    void startWhileTheUpdaterReplacesFilesWaitsForIt();
    void killedUpdaterIsRecoveredByTheNextStart_data();
    void killedUpdaterIsRecoveredByTheNextStart();

private:
    QString caseName() const { return QStringLiteral("road%1").arg(m_case); }
    QString releaseDir() const { return m_home->path() + QStringLiteral("/release ") + kNew; }
    QString outDir() const { return m_site.path() + QLatin1Char('/') + caseName() + QStringLiteral("/ota"); }
    QString updaterCopy() const
    {
        return AppPaths::tempFolder() + QLatin1Char('/') + QLatin1String(platform::updaterCopyFileName());
    }
    QString journalPath() const { return AppPaths::appDataFolder() + QStringLiteral("/update.log"); }
    QString updaterLogPath() const { return AppPaths::appDataFolder() + QStringLiteral("/updater.log"); }
    QString resultPath() const { return AppPaths::appDataFolder() + QStringLiteral("/updater_result.json"); }

    // Installs the old version and publishes a release made of the given program; its
    // files are served by nginx when `fromCdn` is set.
    void prepare(const QString &releaseProgram, bool perFile, bool fromCdn = false);
    QStringList reportedVersions() const;
    // Installs, as the client's updater, the same updater with a point to stop at (and,
    // with `release`, to go on from once that file exists); its recovery form is the
    // product's own. It runs from a copy of this case's own, so that the processes found
    // running it are this case's. True when installed; `timed` is the copy's path.
    bool installUpdaterHeldAt(const QString &point, const QString &hold, const QString &release, QString *timed);
    // Tells every client showing the page to close, and waits until none runs.
    bool closeClients(int timeoutMs);
    // The start of an installed, up-to-date client: it shows the page, reports the
    // version and closes when told.
    void startOnce(const QString &expectedVersion);
    void showLogs() const;

    std::unique_ptr<XDisplay> m_x;
    QTemporaryDir m_site;
    VendorService m_service;
    NginxServer m_nginx;
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<RoadClient> m_client;
    QMap<QString, QByteArray> m_oldSet;
    QMap<QString, QByteArray> m_newSet;
    int m_case = 0;
};

void TestUpdateRoad::initTestCase()
{
    setOrvexAppNames();
    if (!PublishTool::builtInKeyIsTestKey())
        QSKIP("the build verifies manifests with a key other than the TEST key");
    QVERIFY2(QFileInfo(QStringLiteral(ORVEX_NEXT_EXECUTABLE)).isExecutable(), ORVEX_NEXT_EXECUTABLE);
    m_x = std::make_unique<XDisplay>();
    if (!m_x->isValid())
        QSKIP(qPrintable(m_x->why()));
    QVERIFY(writeFile(m_site.filePath(QStringLiteral("client/index.html")), kReportPage));
    QVERIFY(m_service.start(m_site.path()));
}

void TestUpdateRoad::init()
{
    ++m_case;
    QVERIFY(m_service.reset());
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    // The client has run before: its data folder is there.
    m_home->makeAppDataFolder();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), m_x->name());
    environment.insert(QStringLiteral("HOME"), m_home->path());
    environment.insert(QStringLiteral("VELMORA_WEB_URL"), m_service.url(QStringLiteral("/client/index.html")).toString());
    environment.insert(QStringLiteral("VELMORA_OTA_URL"),
                       m_service.url(QLatin1Char('/') + caseName() + QStringLiteral("/ota/velmora-ota.json")).toString());
    environment.insert(QStringLiteral("VELMORA_VERSION_URL"), m_service.url(QStringLiteral("/api/version")).toString());
    environment.remove(QStringLiteral("VELMORA_LOG_URL"));
    environment.remove(QStringLiteral("QT_FORCE_STDERR_LOGGING"));
    m_client = std::make_unique<RoadClient>(m_home->path() + QStringLiteral("/Programs"), environment);
}

void TestUpdateRoad::cleanup()
{
    if (QTest::currentTestFailed())
        showLogs();
    if (m_client)
        m_client->killLeftovers(updaterCopy());
    m_client.reset();
    m_home.reset();
    m_nginx.stop();
}

void TestUpdateRoad::showLogs() const
{
    qInfo().noquote() << "update.log:\n  " + messages(journalPath()).join(QStringLiteral("\n  "));
    qInfo().noquote() << "updater.log:\n  " + messages(updaterLogPath()).join(QStringLiteral("\n  "));
    if (m_client)
        qInfo().noquote() << "client output (last 2000 characters):\n" + m_client->output().right(2000);
}

void TestUpdateRoad::prepare(const QString &releaseProgram, bool perFile, bool fromCdn)
{
    // Large enough that the changed files (the program, at most the updater too) are less
    // than half of the release, so that the per-file store is used when offered.
    const qint64 common = 2 * (QFileInfo(QStringLiteral(ORVEX_NEXT_EXECUTABLE)).size()
                               + QFileInfo(QStringLiteral(ORVEX_UPDATER)).size()) + 1024 * 1024;
    QVERIFY(RoadClient::makeVersion(m_client->appDir(), QStringLiteral(ORVEX_EXECUTABLE), QStringLiteral(ORVEX_UPDATER),
                                    kOld, common));
    QVERIFY(RoadClient::makeVersion(releaseDir(), releaseProgram, QStringLiteral(ORVEX_UPDATER), kNew, common));
    m_oldSet = RoadClient::digests(m_client->appDir());
    m_newSet = RoadClient::digests(releaseDir());
    QCOMPARE(m_oldSet.size(), 4);

    QString server = m_service.baseUrl();
    if (fromCdn) {
        // Plain HTTP: the installed client trusts the system's certificates only.
        NginxServer::Options options;
        options.root = m_site.path();
        QVERIFY(m_nginx.start(options));
        server = m_nginx.baseUrl();
    }
    const QString base = server + QLatin1Char('/') + caseName() + QStringLiteral("/ota/");
    QVERIFY2(PublishTool::publish(releaseDir(), kNew, base, outDir(), {QStringLiteral("--program"), QStringLiteral("Orvex")}),
             qPrintable(PublishTool::lastError()));
    if (!perFile) {
        // No per-file store: the full package is the only way.
        const QString manifestPath = outDir() + QStringLiteral("/velmora-ota.json");
        QJsonObject manifest = QJsonDocument::fromJson(readFile(manifestPath)).object();
        manifest.remove(QStringLiteral("signature"));
        manifest.insert(QStringLiteral("otaBase"), QString());
        const QJsonObject signedManifest = PublishTool::sign(manifest);
        QVERIFY2(!signedManifest.isEmpty(), qPrintable(PublishTool::lastError()));
        QVERIFY(writeFile(manifestPath, QJsonDocument(signedManifest).toJson()));
    }
    QVERIFY(m_service.setAnswer(QStringLiteral("/road/close"), 200, "stay", "text/plain"));
}

bool TestUpdateRoad::installUpdaterHeldAt(const QString &point, const QString &hold, const QString &release,
                                          QString *timed)
{
    *timed = m_home->path() + QStringLiteral("/update_timed");
    if (!QFile::copy(QStringLiteral(ORVEX_UPDATER_TIMED), *timed))
        return false;
    const QString releaseOption = release.isEmpty() ? QString() : QStringLiteral(" --release-file '%1'").arg(release);
    const QString wrapper = QStringLiteral("#!/bin/sh\n"
                                           "if [ \"$1\" = --recover ]; then exec '%1' \"$@\"; fi\n"
                                           "exec '%2' --hold-at '%3' --hold-file '%4'%5 -- \"$@\"\n")
                                .arg(QStringLiteral(ORVEX_UPDATER), *timed, point, hold, releaseOption);
    const QString installed = m_client->appDir() + QStringLiteral("/update");
    return writeFile(installed, wrapper.toUtf8())
           && QFile::setPermissions(installed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QStringList TestUpdateRoad::reportedVersions() const
{
    QStringList versions;
    for (const QJsonValue &request : m_service.requests(QStringLiteral("/road/report"))) {
        const QString target = request.toObject().value(QLatin1String("path")).toString();
        versions.append(QUrlQuery(QUrl(target).query()).queryItemValue(QStringLiteral("version")));
    }
    return versions;
}

bool TestUpdateRoad::closeClients(int timeoutMs)
{
    if (!m_service.setAnswer(QStringLiteral("/road/close"), 200, "close", "text/plain"))
        return false;
    const bool ended = RoadClient::waitUntilNoneRuns(m_client->program(), timeoutMs);
    return m_service.setAnswer(QStringLiteral("/road/close"), 200, "stay", "text/plain") && ended;
}

void TestUpdateRoad::startOnce(const QString &expectedVersion)
{
    const int reportsBefore = reportedVersions().size();
    QVERIFY(m_client->start());
    QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore || m_client->waitForExit(0); }, kStepMs, kPollMs),
             "the client showed no page");
    QCOMPARE(reportedVersions().mid(reportsBefore), QStringList{expectedVersion});
    QVERIFY(closeClients(kStepMs));
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
}

void TestUpdateRoad::updatesAndComesBackAsTheNewVersion_data()
{
    QTest::addColumn<bool>("perFile");
    QTest::addColumn<bool>("fromCdn");
    QTest::newRow("per-file") << true << false;
    QTest::newRow("full package") << false << false;
    QTest::newRow("per-file from nginx") << true << true;
    QTest::newRow("full package from nginx") << false << true;
}

void TestUpdateRoad::updatesAndComesBackAsTheNewVersion()
{
    QFETCH(bool, perFile);
    QFETCH(bool, fromCdn);
    if (fromCdn && NginxServer::program().isEmpty())
        QSKIP("nginx is not installed (Debian package nginx-light)");
    prepare(QStringLiteral(ORVEX_NEXT_EXECUTABLE), perFile, fromCdn);

    // 2.31 starts, finds 2.32, hands it to the updater and ends.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_client->start());
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    const qint64 handedOffMs = clock.elapsed();
    // The page loads behind the splash while the update runs, so the old version may have
    // reported itself before it handed off; what counts comes after.
    const int reportsBefore = reportedVersions().size();
    QVERIFY(reportsBefore <= 1 && !reportedVersions().contains(kNew));
    QStringList journal = messages(journalPath());
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] auto update to ")), QStringList{"[ota] auto update to " + kNew + " (no prompt)"});
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] handoff to update.exe")).size(), 1);
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] incremental mode")).size(), perFile ? 1 : 0);
    // What the release is made of came from where the manifest said, every answer whole.
    const QString published = QLatin1Char('/') + caseName() + QStringLiteral("/ota/");
    QStringList fetched;
    for (const QString &line : m_nginx.accessLog()) {
        if (line.startsWith(published))
            fetched.append(line.section(QLatin1Char(' '), 0, 1));
    }
    fetched.sort();
    const QStringList expected = !fromCdn ? QStringList()
        : perFile ? QStringList{published + QStringLiteral("files/Orvex 200"), published + QStringLiteral("files/installer.json 200")}
                  : QStringList{published + QStringLiteral("velmora-ota-") + kNew + QStringLiteral(".zip 200")};
    QCOMPARE(fetched, expected);

    // The updater installs and starts the program again: the new version shows the page.
    QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore; }, kStepMs, kPollMs),
             "no client came back");
    const qint64 backMs = clock.elapsed();
    QCOMPARE(reportedVersions().mid(reportsBefore), QStringList{kNew});
    QVERIFY2(RoadClient::waitUntilNoneRuns(updaterCopy(), kStepMs), "the updater did not end");
    const qint64 updaterEndedMs = clock.elapsed();
    QVERIFY(closeClients(kStepMs));

    QCOMPARE(RoadClient::digests(m_client->appDir()), m_newSet);
    // Nothing is left beside the application folder: no staging folder, no work folder.
    QCOMPARE(QDir(m_client->installFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("app")});
    // The updater keeps its own log beside the journal, every line tagged.
    const QStringList updaterLog = messages(updaterLogPath());
    QVERIFY(!updaterLog.isEmpty());
    QCOMPARE(startingWith(updaterLog, QStringLiteral("[updater] ")), updaterLog);
    QCOMPARE(startingWith(updaterLog, QStringLiteral("[updater] outcome: ok ")).size(), 1);

    // A second start: up to date, nothing is fetched again; the last install is in the journal once.
    startOnce(kNew);
    journal = messages(journalPath());
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] auto update to ")).size(), 1);
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] manifest: version=") + kNew + QStringLiteral(" local=") + kNew).size(), 2);
    const QString listed = QString::number(perFile ? 2 : 4);
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] last install: ")),
             QStringList{QStringLiteral("[ota] last install: outcome=ok files=%1 reason=").arg(listed)});
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_newSet);
    QVERIFY(!QFileInfo::exists(resultPath()));
    // The restarted version may find the install still open (its updater keeps the backups
    // while it watches the new program): asking for recovery then is no failure.
    for (const QString &line : startingWith(journal, QStringLiteral("[ota] recovery of an unfinished install: ")))
        QVERIFY2(line.contains(QStringLiteral("updater exit=0")), qPrintable(line));

    qInfo("handed off after %lld ms, %s up after %lld ms, updater ended after %lld ms", handedOffMs, qPrintable(kNew),
          backMs, updaterEndedMs);
    showLogs();
}

void TestUpdateRoad::brokenReleaseIsRolledBack()
{
    prepare(QStringLiteral(ORVEX_BAD_RELEASE), true);

    QVERIFY(m_client->start());
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    QCOMPARE(startingWith(messages(journalPath()), QStringLiteral("[ota] handoff to update.exe")).size(), 1);
    // The old version's page, loaded behind the splash, may have reported before the handoff.
    const int reportsBefore = reportedVersions().size();

    // The new program ends with code 1 at once: the old version comes back and runs.
    QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore; }, kStepMs, kPollMs),
             "no client came back");
    QCOMPARE(reportedVersions().mid(reportsBefore), QStringList{kOld});
    QCOMPARE(readFile(AppPaths::tempFolder() + QStringLiteral("/road_bad_release.txt")), QByteArray("ran\n"));
    QVERIFY2(RoadClient::waitUntilNoneRuns(updaterCopy(), kStepMs), "the updater did not end");
    QVERIFY(closeClients(kStepMs));
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_oldSet);
    QCOMPARE(QDir(m_client->installFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("app")});
    QCOMPARE(startingWith(messages(updaterLogPath()), QStringLiteral("[updater] outcome: rolled-back ")).size(), 1);

    // Journalled by the client at its next start; the broken version is not tried again
    // at once: the failed install counts against it, and the next starts back off.
    startOnce(kOld);
    const QStringList journal = messages(journalPath());
    const QStringList lastInstall = startingWith(journal, QStringLiteral("[ota] last install: "));
    QCOMPARE(lastInstall.size(), 1);
    QVERIFY2(lastInstall.first().startsWith(QStringLiteral("[ota] last install: outcome=rolled-back files=2 reason=")),
             qPrintable(lastInstall.first()));
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] auto update to ")).size(), 1);
    const QStringList failedInstall = startingWith(journal, QStringLiteral("[ota] install of ") + kNew);
    QCOMPARE(failedInstall.size(), 1);
    QVERIFY2(failedInstall.first().contains(QStringLiteral(" did not take (updater refused or rolled back): "
                                                           "failed install 1 of 3; no update request before ")),
             qPrintable(failedInstall.first()));
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] no update request before ")).size(), 1);
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_oldSet);
    showLogs();
}

void TestUpdateRoad::lateManifestIsStagedAndInstalledAtTheNextStart()
{
    prepare(QStringLiteral(ORVEX_NEXT_EXECUTABLE), true);
    // The manifest takes 30 s to come, its data never stopping: long past the start's wait.
    const QString manifestPath = QLatin1Char('/') + caseName() + QStringLiteral("/ota/velmora-ota.json");
    const int manifestBytes = int(readFile(outDir() + QStringLiteral("/velmora-ota.json")).size());
    QVERIFY(manifestBytes > 0);
    QVERIFY(m_service.setFault(manifestPath, QJsonArray{QJsonObject{{QStringLiteral("dripMs"), 30000 / manifestBytes}}}));
    // The two files that differ, fetched from the per-file store.
    const QString files = QLatin1Char('/') + caseName() + QStringLiteral("/ota/files/");
    const auto fileRequests = [this, &files] {
        return m_service.requests(files + QStringLiteral("Orvex")).size()
               + m_service.requests(files + QStringLiteral("installer.json")).size();
    };

    // The window comes while the manifest is on its way; the release is staged behind it
    // and the window stays, in use, for the minute.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_client->start());
    QVERIFY2(waitUntil([&] { return !reportedVersions().isEmpty() || m_client->waitForExit(0); }, kStepMs, kPollMs),
             "the client showed no page");
    QCOMPARE(reportedVersions(), QStringList{kOld});
    const QString staged = QStringLiteral("[ota] ") + kNew + QStringLiteral(" staged in the background");
    QVERIFY2(waitUntil([&] { return !startingWith(messages(journalPath()), staged).isEmpty() || m_client->waitForExit(0); },
                       kStepMs, kPollMs),
             "nothing was staged");
    QVERIFY2(!m_client->waitForExit(int(qMax<qint64>(60000 - clock.elapsed(), 0))), "the client ended while in use");
    const QStringList journal = messages(journalPath());
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] handoff to update.exe")).size(), 0);
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] manifest check ")).size(), 2); // still running, then ended
    QVERIFY(messages(updaterLogPath()).isEmpty());
    const int fetched = fileRequests();
    QVERIFY(fetched > 0);
    QVERIFY(closeClients(kStepMs));
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);

    // The next start hands the staged release over before any window, without fetching
    // it again; the updater installs it and the new version comes up.
    QVERIFY(m_service.setFault(manifestPath, QJsonArray()));
    const int reportsBefore = reportedVersions().size();
    QVERIFY(m_client->start());
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    QCOMPARE(startingWith(messages(journalPath()), QStringLiteral("[ota] installing ") + kNew
                                                      + QStringLiteral(" staged at an earlier start (2 files, no download)"))
                 .size(),
             1);
    QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore; }, kStepMs, kPollMs), "no client came back");
    QCOMPARE(reportedVersions().mid(reportsBefore), QStringList{kNew});
    QVERIFY2(RoadClient::waitUntilNoneRuns(updaterCopy(), kStepMs), "the updater did not end");
    QVERIFY(closeClients(kStepMs));
    QCOMPARE(fileRequests(), fetched);
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_newSet);
    QCOMPARE(QDir(m_client->installFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("app")});
    showLogs();
}

void TestUpdateRoad::startDuringTheUpdateHandsOver()
{
    prepare(QStringLiteral(ORVEX_NEXT_EXECUTABLE), true);
    // The program file takes its time: the user starts again (twice) while it comes.
    const QString programFile = QLatin1Char('/') + caseName() + QStringLiteral("/ota/files/Orvex");
    QVERIFY(m_service.setFault(programFile, QJsonArray{QJsonObject{{QStringLiteral("delayMs"), 4000}}}));
    QVERIFY(m_client->start());
    QVERIFY2(waitUntil([&] { return !m_service.requests(programFile).isEmpty() || m_client->waitForExit(0); }, kStepMs,
                       kPollMs),
             "the download did not start");
    for (int i = 0; i < 2; ++i) {
        QProcess again;
        QVERIFY(m_client->startAnother(again));
        QVERIFY(again.waitForFinished(kStepMs));
        QCOMPARE(again.exitStatus(), QProcess::NormalExit);
        QCOMPARE(again.exitCode(), 0);
    }

    // One download, one handoff, the new version installed; nothing blocked.
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    // A start while the updater installs: it is the client now, and the program the
    // updater starts again hands over to it.
    QProcess during;
    QVERIFY(m_client->startAnother(during));
    QVERIFY2(RoadClient::waitUntilNoneRuns(updaterCopy(), kStepMs), "the updater did not end");
    // Waited for by itself: started before its program file was replaced, it may run one
    // that is no longer the installed file.
    QVERIFY(m_service.setAnswer(QStringLiteral("/road/close"), 200, "close", "text/plain"));
    QVERIFY(during.state() == QProcess::NotRunning || during.waitForFinished(kStepMs));
    QCOMPARE(during.exitCode(), 0);
    QVERIFY(closeClients(kStepMs));
    const QStringList journal = messages(journalPath());
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] handoff to update.exe")).size(), 1);
    QCOMPARE(startingWith(journal, QStringLiteral("[ota] auto update blocked")).size(), 0);
    QCOMPARE(m_service.requests(programFile).size(), 1);
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_newSet);
    QCOMPARE(startingWith(messages(updaterLogPath()), QStringLiteral("[updater] outcome: ok ")).size(), 1);

    // And the next start is the new version, up to date.
    startOnce(kNew);
}

void TestUpdateRoad::startWhileTheUpdaterReplacesFilesWaitsForIt()
{
    prepare(QStringLiteral(ORVEX_NEXT_EXECUTABLE), true);
    // The installed updater stops after its first file until it is let go, so that a
    // start comes while the folder is half replaced.
    const QString hold = m_home->path() + QStringLiteral("/hold.txt");
    const QString release = m_home->path() + QStringLiteral("/release.txt");
    QString timed;
    QVERIFY(installUpdaterHeldAt(QStringLiteral("file 1"), hold, release, &timed));

    QVERIFY(m_client->start());
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    QVERIFY2(waitUntil([&] { return QFileInfo::exists(hold); }, kStepMs, kPollMs), "the updater did not reach its stop");

    // The start waits behind its splash; it shows no page from the half-replaced folder.
    const int reportsBefore = reportedVersions().size();
    const QString shellLogPath = AppPaths::appDataFolder() + QStringLiteral("/shell.log");
    const auto shellLogCount = [&shellLogPath](const QString &text) {
        return QString::fromUtf8(readFile(shellLogPath)).count(text);
    };
    const QString waiting = QStringLiteral("[single] an update is being installed: waiting for it behind the splash");
    QProcess during;
    QVERIFY(m_client->startAnother(during));
    QVERIFY2(waitUntil([&] { return shellLogCount(waiting) == 1 || during.state() == QProcess::NotRunning; }, kStepMs,
                       kPollMs),
             "the start did not wait for the updater");
    QCOMPARE(during.state(), QProcess::Running);
    // A second start meanwhile hands over to it (and raises its splash).
    QProcess another;
    QVERIFY(m_client->startAnother(another));
    QVERIFY(another.waitForFinished(kStepMs));
    QCOMPARE(another.exitCode(), 0);
    QCOMPARE(reportedVersions().size(), reportsBefore);

    // Let go, the updater finishes; the waiting start then runs the program now installed.
    QVERIFY(writeFile(release, "go"));
    QVERIFY2(RoadClient::waitUntilNoneRuns(timed, kStepMs), "the updater did not end");
    QVERIFY(during.state() == QProcess::NotRunning || during.waitForFinished(kStepMs));
    QCOMPARE(during.exitStatus(), QProcess::NormalExit);
    QCOMPARE(during.exitCode(), 0);
    QCOMPARE(shellLogCount(QStringLiteral("[single] the install has ended: starting the program now installed")), 1);
    QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore; }, kStepMs, kPollMs),
             "no client came up after the install");
    QVERIFY(!reportedVersions().mid(reportsBefore).contains(kOld));
    QVERIFY(closeClients(kStepMs));
    QCOMPARE(RoadClient::digests(m_client->appDir()), m_newSet);
    QCOMPARE(startingWith(messages(updaterLogPath()), QStringLiteral("[updater] outcome: ok ")).size(), 1);
    showLogs();
}

void TestUpdateRoad::killedUpdaterIsRecoveredByTheNextStart_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<QString>("version"); // what the installation is after recovery
    QTest::newRow("journal written") << "journal" << kOld;
    // Every file in place, the new version not yet through its health check: undone.
    QTest::newRow("in place, before the health check") << "commit" << kOld;
}

void TestUpdateRoad::killedUpdaterIsRecoveredByTheNextStart()
{
    QFETCH(QString, point);
    QFETCH(QString, version);
    prepare(QStringLiteral(ORVEX_NEXT_EXECUTABLE), true);

    // The installed updater stops at the point, so that it can be killed there.
    const QString hold = m_home->path() + QStringLiteral("/hold.txt");
    QString timed;
    QVERIFY(installUpdaterHeldAt(point, hold, QString(), &timed));
    m_oldSet = RoadClient::digests(m_client->appDir());

    QVERIFY(m_client->start());
    QVERIFY(m_client->waitForExit(kStepMs));
    QCOMPARE(m_client->exitCode(), 0);
    QVERIFY2(waitUntil([&] { return QFileInfo::exists(hold); }, kStepMs, kPollMs), "the updater did not reach its stop");
    const QList<qint64> updaters = RoadClient::processesRunning(timed);
    QCOMPARE(updaters.size(), 1);
    QVERIFY(TestProcess::killIfFrom(updaters.first(), QFileInfo(timed).absolutePath()));
    QVERIFY(RoadClient::waitUntilNoneRuns(timed, kStepMs));
    const QString journal = m_client->installFolder() + QStringLiteral("/app.update/journal");
    QVERIFY2(QFileInfo::exists(journal), "killed after the install was over");

    // The next start makes the installation whole before anything else, then runs it.
    if (point == QLatin1String("commit")) {
        // The new program is in place: it is what starts, its own recovery undoes it, and
        // it hands the start over to the program put back.
        const int reportsBefore = reportedVersions().size();
        QVERIFY(m_client->start());
        QVERIFY(m_client->waitForExit(kStepMs));
        QCOMPARE(m_client->exitCode(), 0);
        QCOMPARE(RoadClient::digests(m_client->appDir()), m_oldSet);
        QVERIFY2(waitUntil([&] { return reportedVersions().size() > reportsBefore; }, kStepMs, kPollMs),
                 "the program put back showed no page");
        QCOMPARE(reportedVersions().mid(reportsBefore), QStringList{version});
        QVERIFY(closeClients(kStepMs));
        const QStringList handover =
            startingWith(messages(journalPath()), QStringLiteral("[ota] recovery put the previous program back: "));
        QCOMPARE(handover.size(), 1);
    } else {
        startOnce(version);
    }
    QCOMPARE(RoadClient::digests(m_client->appDir()), version == kNew ? m_newSet : m_oldSet);
    QCOMPARE(QDir(m_client->installFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("app")});
    const QStringList recovery =
        startingWith(messages(journalPath()), QStringLiteral("[ota] recovery of an unfinished install: "));
    QCOMPARE(recovery.size(), 1);
    QVERIFY2(recovery.first().contains(QStringLiteral("updater exit=0")), qPrintable(recovery.first()));
    showLogs();
}

QTEST_GUILESS_MAIN(TestUpdateRoad)
#include "tst_updateroad.moc"
