/*
 * Runs the updater's startup check against a local service and judges it by what it leaves behind:
 * journal lines, the state file, the requests the service saw and the update mode chosen. Before
 * each test a new home folder, a reset service, an updater file and VELMORA_OTA_URL are put in
 * place, and they are taken away afterwards. Where an update may start, standIn() takes the place
 * of the real work and records the choice in m_choices. Checks that end are awaited through
 * startupCheckDone; a started update does not emit it, so those tests poll m_choices. Tests that
 * need an accepted signature skip themselves when the build holds another public key.
 */
#include "tests/support/TestFiles.h"
#include "update/OtaUpdater.h"

#include "platform/UpdateFileNames.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/PublishTool.h"
#include "update/UpdateJournal.h"
#include "update/UpdateState.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString kManifestPath = QStringLiteral("/download/velmora-ota.json");
const QString kDigest = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
const QString kPackageUrl = QStringLiteral("https://dl.quillon.example/download/velmora-ota-2.40.zip");
// The one journal line expected for every manifest that is refused, whether it is unreadable,
// unsigned, altered or signed with another key. Many tests serve "{}" and wait for this line as
// proof that the request was made and answered.
const QString kInvalid = QStringLiteral("[ota] manifest signature INVALID/missing — ignored");

struct ModeChoice
{
    QString mode;
    QString version;
    QUrl url;
    QString sha256;
    int attempt = -1;
};

// Builds an unsigned manifest that would start an update once signed. With the default empty file
// list the updater picks the full package; the incremental mode needs both files and a non-empty
// otaBase.
QJsonObject manifestFor(const QString &version, const QJsonObject &files = {},
                        const QString &otaBase = QStringLiteral("https://dl.quillon.example/download/files/"))
{
    return QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("url"), kPackageUrl},
                       {QStringLiteral("sha256"), kDigest}, {QStringLiteral("size"), 4096},
                       {QStringLiteral("otaBase"), otaBase}, {QStringLiteral("files"), files}};
}

// Two entries, one of them in a subfolder. The journal prints the number of entries, so tests
// using this list expect files=2.
QJsonObject someFiles()
{
    return QJsonObject{
        {QStringLiteral("Orvex.exe"), QJsonObject{{QStringLiteral("size"), 3}, {QStringLiteral("sha256"), kDigest}}},
        {QStringLiteral("web/app.js"), QJsonObject{{QStringLiteral("size"), 5}, {QStringLiteral("sha256"), kDigest}}}};
}

// Takes the object by value, so removing the key leaves the caller's manifest as it was.
QJsonObject without(QJsonObject object, const QString &key)
{
    object.remove(key);
    return object;
}

QByteArray document(const QJsonObject &object)
{
    return QJsonDocument(object).toJson();
}

// The journal's messages without their time stamps.
QStringList journal()
{
    // An unstamped line ends the reading and is returned as the sole entry, so the comparison in
    // the calling test fails and prints the offending text. A missing or empty log gives an empty
    // list if readFile returns no bytes for it.
    QStringList messages;
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
    for (const QString &line : QString::fromUtf8(readFile(updateLogPath())).split(QLatin1Char('\n'))) {
        QString message = line;
        message.remove(QLatin1Char('\r'));
        if (message.isEmpty())
            continue;
        if (!stamp.match(message).hasMatch())
            return {QStringLiteral("unstamped line: ") + message};
        // The stamp is 21 characters long: "[" is 1, "MM-DD" style digits 5, a space 1, the time
        // to the millisecond 12, "]" 1 and the last space 1. This number has to change together
        // with the pattern above.
        messages << message.mid(21);
    }
    return messages;
}

// A file that is missing or not JSON gives an empty object, just as an empty record does. Tests
// that care about the difference look at the file itself.
QJsonObject state()
{
    return QJsonDocument::fromJson(readFile(updateStatePath())).object();
}

// The local version 2.31 is written out here and in the expected failure lines, so the tests hold
// while the program under test reports 2.31. Raising that version means changing all of them, and
// the manifests that offer 2.31 as the same version.
QString manifestLine(const QString &version, int files)
{
    return QStringLiteral("[ota] manifest: version=%1 local=2.31 files=%2").arg(version).arg(files);
}

} // namespace

// Qt Test calls initTestCase once, then init and cleanup around each test and around each row of a
// data-driven one. Rows therefore share no state file, journal or staging folder, though the
// service process and m_root live on through the whole run.
class TestOtaUpdater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        QVERIFY(m_root.isValid());
        // The service is started on m_root, so a release published into its download folder can be
        // fetched under /download/ without setting an answer for it.
        QVERIFY(m_service.start(m_root.path()));
        m_appDir = QCoreApplication::applicationDirPath();
        m_updater = m_appDir + QLatin1Char('/') + QLatin1String(platform::updaterFileName());
        // The staging folder is a sibling of the program's folder, not a child: with the program
        // in /b/tests it lies directly in /b. cleanPath resolves the ".." in the text, so the path
        // also works while the folder does not exist.
        m_staging = QDir::cleanPath(m_appDir + QStringLiteral("/../") + QLatin1String(platform::updateStagingFolderName()));
    }
    // Leaves a state in which a check goes ahead: no earlier record, an updater beside the program
    // and an address that leads to the service. A test changes just the part it is about.
    void init()
    {
        m_home = std::make_unique<TestHome>();
        QVERIFY(m_home->isValid());
        m_home->makeAppDataFolder();
        // The service outlives the single test, and the tests compare absolute request counts such
        // as 1, so answers, faults and logged requests must not carry over.
        QVERIFY(m_service.reset());
        // Without this file the check ends before any request, as noUpdaterFileMakesNoRequest
        // shows. The content is irrelevant here, since the file is not run.
        QVERIFY(writeFile(m_updater, "updater"));
        qputenv("VELMORA_OTA_URL", m_service.url(kManifestPath).toEncoded());
        m_choices.clear();
    }
    // Qt Test calls this after a failed test as well, so a staging folder or address left by a
    // failure cannot reach the next one. The updater and staging folder lie outside the temporary
    // home and have to be removed by name.
    void cleanup()
    {
        QFile::remove(m_updater);
        QDir(m_staging).removeRecursively();
        qunsetenv("VELMORA_OTA_URL");
        m_home.reset();
    }

    void noUpdaterFileMakesNoRequest()
    {
        QVERIFY(QFile::remove(m_updater));
        // A leftover that a check going further would delete. That it survives shows the missing
        // updater is noticed before the staging folder is touched.
        QVERIFY(writeFile(m_staging + QStringLiteral("/left.dll"), "old"));
        OtaUpdater updater;
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QCOMPARE(done.count(), 1); // before startupCheck returned
        QVERIFY(updater.findChildren<QNetworkAccessManager *>().isEmpty());
        QCOMPARE(journal(), QStringList{QStringLiteral("[ota] no update.exe beside app, skip (portable?)")});
        QVERIFY(QFileInfo::exists(m_staging + QStringLiteral("/left.dll"))); // no staging folder chosen
        // Gives work already queued on the event loop its turn before the requests are counted.
        QCoreApplication::processEvents();
        QCOMPARE(m_service.requests(QString()).size(), 0);
        QVERIFY(!updater.isBusy());
    }

    // A deferral that holds ends the check before any network object exists.
    void deferralMakesNoRequest_data()
    {
        QTest::addColumn<qint64>("untilFromNow");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("asks");
        // Offsets are in milliseconds from the time the row runs: 600000 is ten minutes and
        // 3600000 one hour, both still ahead, so no request is made. The qint64 casts are needed
        // because the value's type must equal the column's type exactly.
        QTest::newRow("retry-after ahead") << qint64(600000) << QStringLiteral("retry-after") << false;
        QTest::newRow("back-off ahead") << qint64(3600000) << QStringLiteral("back-off") << false;
        QTest::newRow("retry-after passed") << qint64(-1000) << QStringLiteral("retry-after") << true;
        // 40 hours ahead, or 144000000 ms, is more than a deferral can be, so the stored time is
        // taken as a sign of a changed clock and ignored. Without that rule a clock set back could
        // hold off updates for as long as it was wrong.
        QTest::newRow("further than any deferral: the clock went back") << qint64(40LL * 3600000)
                                                                         << QStringLiteral("back-off") << true;
    }
    void deferralMakesNoRequest()
    {
        QFETCH(qint64, untilFromNow);
        QFETCH(QString, cause);
        QFETCH(bool, asks);
        // Taken when the row runs rather than in the data function, so that time spent on earlier
        // rows does not eat into the offset.
        const qint64 until = QDateTime::currentMSecsSinceEpoch() + untilFromNow;
        QVERIFY(writeFile(updateStatePath(), document(QJsonObject{{QStringLiteral("deferredUntil"), until},
                                                                  {QStringLiteral("deferredBy"), cause},
                                                                  {QStringLiteral("backoffFailures"), 1}})));
        // Valid JSON without a signature: if the check does ask, it ends with the single line
        // kInvalid and starts no update.
        QVERIFY(m_service.setAnswer(kManifestPath, 200, "{}"));
        OtaUpdater updater;
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        if (!asks) {
            QCOMPARE(done.count(), 1); // before startupCheck returned
            QVERIFY(updater.findChildren<QNetworkAccessManager *>().isEmpty());
            // The time is expected in UTC with whole seconds, so the milliseconds of the stored
            // value are cut off and the result does not depend on the machine's time zone.
            QCOMPARE(journal(), QStringList{QStringLiteral("[ota] no update request before %1 (%2)")
                                                .arg(QDateTime::fromMSecsSinceEpoch(until, Qt::UTC)
                                                         .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")),
                                                     cause)});
            QCoreApplication::processEvents();
            QCOMPARE(m_service.requests(kManifestPath).size(), 0);
            return;
        }
        QVERIFY(done.wait());
        QCOMPARE(m_service.requests(kManifestPath).size(), 1);
        QCOMPARE(journal(), QStringList{kInvalid});
    }

    void staleStagingRemovedBeforeTheRequest()
    {
        // The file sits one level down, so the test also needs the removal to be recursive.
        QVERIFY(writeFile(m_staging + QStringLiteral("/sub/left.dll"), "old"));
        QVERIFY(m_service.setAnswer(kManifestPath, 200, "{}"));
        OtaUpdater updater;
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        // Checked before the event loop runs again: the old folder has to be gone when
        // startupCheck returns, while the answer to the request is still outstanding.
        QVERIFY(!QFileInfo::exists(m_staging));
        QCOMPARE(done.count(), 0);
        QVERIFY(!updater.isBusy()); // fetching is not an update yet
        // wait() accepts a signal emitted after it is called, not an earlier one. Together with
        // the count of 0 above, this shows that a check which makes a request ends later, from the
        // event loop.
        QVERIFY(done.wait());
        QCOMPARE(m_service.requests(kManifestPath).size(), 1);
        QCOMPARE(journal(), QStringList{kInvalid});
    }

    // The one capture group holds the value of t. The second row also fixes that an existing query
    // keeps its order and its escape: %2F must reach the service undecoded, with t appended behind
    // it.
    void manifestRequest_data()
    {
        QTest::addColumn<QString>("pathAndQuery");
        QTest::addColumn<QString>("expected");
        QTest::newRow("query item t added") << kManifestPath
                                            << QStringLiteral("^/download/velmora-ota\\.json\\?t=(\\d+)$");
        QTest::newRow("after the items already there")
            << kManifestPath + QStringLiteral("?channel=beta&x=%2F")
            << QStringLiteral("^/download/velmora-ota\\.json\\?channel=beta&x=%2F&t=(\\d+)$");
    }
    // No answer is set for the manifest, because the request as the service logged it is what
    // matters here; the check has to end either way.
    void manifestRequest()
    {
        QFETCH(QString, pathAndQuery);
        QFETCH(QString, expected);
        qputenv("VELMORA_OTA_URL", m_service.url(pathAndQuery).toEncoded());
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        OtaUpdater updater;
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const QJsonArray requests = m_service.requests(kManifestPath);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.at(0)[QStringLiteral("method")].toString(), QStringLiteral("GET"));
        const QString target = requests.at(0)[QStringLiteral("path")].toString();
        const QRegularExpressionMatch match = QRegularExpression(expected).match(target);
        QVERIFY2(match.hasMatch(), qPrintable(target));
        const qint64 t = match.captured(1).toLongLong();
        // t is the time of the request in milliseconds since the epoch. Both bounds are inclusive
        // because the clock may not have moved on between two readings.
        QVERIFY(t >= before && t <= after);
    }

    void fetchFailure_data()
    {
        QTest::addColumn<QString>("url"); // empty: the vendor service's manifest address
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<int>("transferTimeout");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("server error") << QString() << QJsonArray{QJsonObject{{QStringLiteral("status"), 500}}} << 10000
                                      << QStringLiteral("Internal Server Error");
        QTest::newRow("not found") << QString() << QJsonArray{QJsonObject{{QStringLiteral("status"), 404}}} << 10000
                                   << QStringLiteral("Not Found");
        // The wording for a dropped connection is left open: an empty error part is contained in
        // any message, so just the "fetch failed" prefix is checked.
        QTest::newRow("connection dropped")
            << QString() << QJsonArray{QJsonObject{{QStringLiteral("dropConnection"), true}}} << 10000 << QString();
        // The answer is held back for 4000 ms against a time-out of 500 ms, so the transfer is
        // cancelled by the updater long before the service replies.
        QTest::newRow("no data within the transfer time-out")
            << QString() << QJsonArray{QJsonObject{{QStringLiteral("delayMs"), 4000}}} << 500
            << QStringLiteral("Operation canceled");
        // Port 1 on the local machine, where no server is expected to listen, so the connection is
        // refused at once. The empty rule list leaves the service without a fault.
        QTest::newRow("nothing listening") << QStringLiteral("http://127.0.0.1:1/download/velmora-ota.json")
                                           << QJsonArray() << 10000 << QStringLiteral("refused");
        // A body that cannot be a manifest is not read to its end.
        QTest::newRow("announced length beyond any manifest")
            << QStringLiteral("<service>/download/file?name=velmora-ota.json&size=20000000") << QJsonArray() << 10000
            << QStringLiteral("Operation canceled");
        // With no length announced, the size can be judged just by the bytes that arrive. The
        // service pauses for 3000 ms after 17000000 bytes, which is less than the 10000 ms
        // transfer time-out, so a cancellation has to come from the size limit and not from the
        // time-out.
        QTest::newRow("unannounced body beyond any manifest")
            << QStringLiteral("<service>/download/file?name=velmora-ota.json&size=18000000")
            << QJsonArray{QJsonObject{{QStringLiteral("noContentLength"), true},
                                      {QStringLiteral("stallAfterBytes"), 17000000},
                                      {QStringLiteral("stallMs"), 3000}}}
            << 10000 << QStringLiteral("Operation canceled");
    }
    void fetchFailure()
    {
        QFETCH(QString, url);
        QFETCH(QJsonArray, rules);
        QFETCH(int, transferTimeout);
        QFETCH(QString, errorPart);
        // Faults are set by path without the query. For "<service>/download/file?name=..." that is
        // /download/file, while rows with an empty url keep the manifest path and the address that
        // init put in the environment.
        QString faultPath = kManifestPath;
        if (!url.isEmpty()) {
            url.replace(QStringLiteral("<service>"), m_service.baseUrl());
            faultPath = QUrl(url).path();
            qputenv("VELMORA_OTA_URL", url.toUtf8());
        }
        QVERIFY(m_service.setFault(faultPath, rules));
        OtaTimings timings;
        timings.manifestTransferTimeoutMs = transferTimeout;
        OtaUpdater updater(timings, standIn());
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        // Read after startupCheck returns, which is early enough because the failure is handled
        // later, inside the wait. The stored deferral can then be bounded from both sides.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        // The default wait of five seconds would be shorter than the 10000 ms transfer time-out
        // that some rows use.
        QVERIFY(done.wait(15000));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        const QStringList lines = journal();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.first().startsWith(QStringLiteral("[ota] manifest fetch failed: ")), qPrintable(lines.first()));
        QVERIFY2(lines.first().contains(errorPart), qPrintable(lines.first()));
        QVERIFY(m_choices.isEmpty());
        QVERIFY(!updater.isBusy());
        QCOMPARE(done.count(), 1);
        // Not the version's failure: nothing is blocked, the next starts back off.
        const QJsonObject record = state();
        QVERIFY(!record.contains(QStringLiteral("version")));
        QVERIFY(!record.contains(QStringLiteral("failCount")));
        QCOMPARE(record.value(QStringLiteral("deferredBy")).toString(), QStringLiteral("back-off"));
        QCOMPARE(record.value(QStringLiteral("backoffFailures")).toInt(), 1);
        // Milliseconds since the epoch do not fit into 32 bits, so toInt() would not return this
        // value.
        const qint64 until = record.value(QStringLiteral("deferredUntil")).toInteger();
        // The first back-off is one hour with a random spread: 3600 s less half is 1800 s, and
        // 3600 s plus half is 5400 s. The lower bound counts from before the failure and the upper
        // one from after it, so the time the fetch took cannot break the check.
        QVERIFY(until >= before + 1800 * 1000 && until <= after + 5400 * 1000); // 1 h ± 50 %
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[ota\\] back-off after 1 failed check\\(s\\): no update "
                                                   "request before \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ \\(\\d+ s\\)$"))
                     .match(lines.at(1))
                     .hasMatch(),
                 qPrintable(lines.at(1)));
    }

    void invalidManifest_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Nothing can be signed acceptably for another built-in key, so no rows are added and the
        // test skips itself.
        if (!PublishTool::builtInKeyIsTestKey())
            return;
        const QJsonObject good = PublishTool::sign(manifestFor(QStringLiteral("2.40")));
        QVERIFY2(!good.isEmpty(), qPrintable(PublishTool::lastError()));
        QTest::newRow("not JSON") << QByteArray("<html>Bad Gateway</html>");
        QTest::newRow("empty body") << QByteArray();
        // The cut falls inside the JSON text, so the document no longer parses.
        QTest::newRow("truncated") << document(good).left(120);
        QTest::newRow("unsigned") << document(manifestFor(QStringLiteral("2.40")));
        // Keeps the signature made for 2.40 while the version now reads 2.41, so the signature no
        // longer fits the content.
        QJsonObject edited = good;
        edited.insert(QStringLiteral("version"), QStringLiteral("2.41"));
        QTest::newRow("edited after signing") << document(edited);
        // Differs from the accepted manifest in the case of the algorithm's name alone, which pins
        // that the name is compared exactly.
        QJsonObject lowerAlgo = good;
        lowerAlgo.insert(QStringLiteral("sigAlgo"), QStringLiteral("rs256"));
        QTest::newRow("sigAlgo in lower case") << document(lowerAlgo);
        // The signature is sound in itself but belongs to a different key, so this row fails if
        // the updater checks the form of a signature without checking it against the built-in key.
        QTest::newRow("signed with another key")
            << document(PublishTool::sign(manifestFor(QStringLiteral("2.40")), PublishTool::otherKey()));
    }
    void invalidManifest()
    {
        // Has to come before QFETCH: in this case the data function added no rows, so there is no
        // body to fetch.
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(QByteArray, body);
        QVERIFY(m_service.setAnswer(kManifestPath, 200, body));
        OtaUpdater updater(OtaTimings(), standIn());
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        QCOMPARE(journal(), QStringList{kInvalid});
        QVERIFY(m_choices.isEmpty());
        // A refused manifest is not treated like a failed fetch: no failure and no back-off are
        // recorded, so the next start asks again.
        QVERIFY(!QFileInfo::exists(updateStatePath()));
    }

    void decision_data()
    {
        QTest::addColumn<QJsonObject>("manifest");
        QTest::addColumn<QByteArray>("previousState");
        QTest::addColumn<QStringList>("expectedJournal");
        QTest::addColumn<QString>("mode"); // empty: no update starts
        const QString v240 = QStringLiteral("2.40");
        // The two lines written when an update starts from a manifest with two files. Rows without
        // files replace the first line by one with files=0 and keep the last.
        const QStringList starts{manifestLine(v240, 2), QStringLiteral("[ota] auto update to 2.40 (no prompt)")};

        QTest::newRow("files and otaBase: incremental") << manifestFor(v240, someFiles()) << QByteArray() << starts
                                                        << QStringLiteral("incremental");
        QTest::newRow("empty files: full") << manifestFor(v240) << QByteArray()
                                           << QStringList{manifestLine(v240, 0), starts.last()} << QStringLiteral("full");
        // The files are listed but there is no base address to fetch them from, so the updater
        // falls back to the full package. The journal still counts both files.
        QTest::newRow("empty otaBase: full") << manifestFor(v240, someFiles(), QString()) << QByteArray() << starts
                                             << QStringLiteral("full");
        QTest::newRow("no url, even with files") << without(manifestFor(v240, someFiles()), QStringLiteral("url"))
                                                 << QByteArray() << QStringList{manifestLine(v240, 2)} << QString();
        QTest::newRow("no sha256") << without(manifestFor(v240, someFiles()), QStringLiteral("sha256")) << QByteArray()
                                   << QStringList{manifestLine(v240, 2)} << QString();
        QTest::newRow("same version") << manifestFor(QStringLiteral("2.31"), someFiles()) << QByteArray()
                                      << QStringList{manifestLine(QStringLiteral("2.31"), 2)} << QString();
        // 2.40.1 would be newer than 2.31, yet it starts nothing: a version of three parts is not
        // accepted as an update.
        QTest::newRow("version of three parts") << manifestFor(QStringLiteral("2.40.1")) << QByteArray()
                                                << QStringList{manifestLine(QStringLiteral("2.40.1"), 0)} << QString();
        // Three failed installs of one version are what blocks it; a later row shows that two do
        // not. The count belongs to the version named beside it.
        const QByteArray threeFailedInstalls = R"({"installFailures":{"version":"2.40","count":3,"serial":-1}})";
        QTest::newRow("skipped after three failed installs")
            << manifestFor(v240, someFiles()) << threeFailedInstalls
            << QStringList{manifestLine(v240, 2),
                           QStringLiteral("[ota] auto update blocked for 2.40 (previous failure), skip")}
            << QString();
        // What earlier versions of the program recorded for any failed attempt.
        QTest::newRow("an old record of a failed attempt does not block")
            << manifestFor(v240, someFiles()) << QByteArray(R"({"version":"2.40","failCount":1})") << starts
            << QStringLiteral("incremental");
        QTest::newRow("two failed installs do not block")
            << manifestFor(v240, someFiles())
            << QByteArray(R"({"installFailures":{"version":"2.40","count":2,"serial":-1}})") << starts
            << QStringLiteral("incremental");
        // When several reasons against an update hold at once, the journal shows which was checked
        // first. The "blocked" line is missing here, so the block was not reached.
        QTest::newRow("skipped, but no url: the url is checked first")
            << without(manifestFor(v240, someFiles()), QStringLiteral("url")) << threeFailedInstalls
            << QStringList{manifestLine(v240, 2)} << QString();
        QTest::newRow("skipped, but not newer: the version is checked first")
            << manifestFor(QStringLiteral("2.31"))
            << QByteArray(R"({"installFailures":{"version":"2.31","count":3,"serial":-1}})")
            << QStringList{manifestLine(QStringLiteral("2.31"), 0)} << QString();
        QTest::newRow("record with failCount 0 does not block")
            << manifestFor(v240, someFiles()) << QByteArray(R"({"version":"2.40","failCount":0})") << starts
            << QStringLiteral("incremental");
        QTest::newRow("record of an older version does not block")
            << manifestFor(v240, someFiles()) << QByteArray(R"({"version":"2.39","failCount":3})") << starts
            << QStringLiteral("incremental");
        // A damaged state file counts as no record at all, so it cannot keep the program from
        // updating.
        QTest::newRow("state file that is not JSON") << manifestFor(v240) << QByteArray("{{{")
                                                     << QStringList{manifestLine(v240, 0), starts.last()}
                                                     << QStringLiteral("full");
    }
    void decision()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QFETCH(QJsonObject, manifest);
        QFETCH(QByteArray, previousState);
        QFETCH(QStringList, expectedJournal);
        QFETCH(QString, mode);
        // Without a previous state the file is left absent, which is what a first run looks like,
        // rather than created empty.
        if (!previousState.isEmpty())
            QVERIFY(writeFile(updateStatePath(), previousState));
        const QJsonObject signedManifest = PublishTool::sign(manifest);
        QVERIFY2(!signedManifest.isEmpty(), qPrintable(PublishTool::lastError()));
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(signedManifest)));

        OtaUpdater updater(OtaTimings(), standIn());
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        if (mode.isEmpty()) {
            QVERIFY(done.wait());
        } else {
            QTRY_COMPARE(m_choices.size(), 1);
            QCOMPARE(done.count(), 0); // an update under way is not the end of the check
        }
        QCOMPARE(journal(), expectedJournal);
        QCOMPARE(updater.isBusy(), !mode.isEmpty());
        // Compared byte for byte, so even a rewrite with the same meaning would fail, as would
        // creating a file where there was none.
        QCOMPARE(readFile(updateStatePath()), previousState); // deciding writes no record
        if (mode.isEmpty()) {
            QVERIFY(m_choices.isEmpty());
            return;
        }
        const ModeChoice &choice = m_choices.first();
        QCOMPARE(choice.mode, mode);
        QCOMPARE(choice.version, QStringLiteral("2.40"));
        if (mode == QLatin1String("full")) {
            QCOMPARE(choice.url, QUrl(kPackageUrl));
            QCOMPARE(choice.sha256, kDigest);
            QCOMPARE(choice.attempt, 1);
        }
    }

    // Covers the whole way from the publishing tool to the updater: no answer is set by hand, the
    // manifest is the one the tool wrote. A mismatch between the two in signing or in field names
    // shows up here.
    void publishedReleaseStartsAnUpdate()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QTemporaryDir install;
        // Three files, hence files=3 below. One name has a space and one path has non-ASCII
        // characters, so a tool that mishandled either would give a wrong list or fail.
        QVERIFY(writeFile(install.filePath(QStringLiteral("Orvex")), "program"));
        QVERIFY(writeFile(install.filePath(QStringLiteral("plugins/a b.dll")), QByteArray(3000, 'x')));
        QVERIFY(writeFile(install.filePath(QStringLiteral("说明/readme.txt")), "说明"));
        // Lies in the folder the service was started on, under the same /download/ path as the
        // address from init. It is emptied first because m_root is kept for the whole run.
        const QString out = m_root.filePath(QStringLiteral("download"));
        QDir(out).removeRecursively();
        QVERIFY2(PublishTool::publish(install.path(), QStringLiteral("2.40"), m_service.baseUrl() + "/download/", out,
                                      {QStringLiteral("--program"), QStringLiteral("Orvex")}),
                 qPrintable(PublishTool::lastError()));

        OtaUpdater updater(OtaTimings(), standIn());
        updater.startupCheck();
        QTRY_COMPARE(m_choices.size(), 1);
        QCOMPARE(m_choices.first().mode, QStringLiteral("incremental"));
        QCOMPARE(journal(), (QStringList{manifestLine(QStringLiteral("2.40"), 3),
                                         QStringLiteral("[ota] auto update to 2.40 (no prompt)")}));
    }

    void slowManifestStillHandled()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        // Longer in total than the transfer time-out, but data keeps moving.
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(PublishTool::sign(manifestFor(QStringLiteral("2.40"))))));
        // Two pauses of 1500 ms, one before the answer and one after 40 bytes. Together they reach
        // the 3000 ms time-out, but each alone is half of it, so the fetch succeeds just when the
        // time-out restarts with arriving data.
        QVERIFY(m_service.setFault(kManifestPath, QJsonArray{QJsonObject{{QStringLiteral("delayMs"), 1500},
                                                                         {QStringLiteral("stallAfterBytes"), 40},
                                                                         {QStringLiteral("stallMs"), 1500}}}));
        OtaTimings timings;
        timings.manifestTransferTimeoutMs = 3000;
        // Well below the 3000 ms the pauses take, so the check is sure to count as slow.
        timings.slowCheckMs = 1000;
        OtaUpdater updater(timings, standIn());
        updater.startupCheck();
        QTRY_COMPARE_WITH_TIMEOUT(m_choices.size(), 1, 15000);
        QCOMPARE(m_choices.first().mode, QStringLiteral("full"));
        // The check's time is journalled: the next start does not wait for its check.
        const QStringList lines = journal();
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines.last().startsWith(QStringLiteral("[ota] manifest check ended after ")), qPrintable(lines.last()));
        QVERIFY(updater.lastCheckWasSlow());
    }

    void manifestUrlFromTheEnvironment_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("requested");
        // A variable that is set but blank still counts as set: the address becomes empty and the
        // fetch fails. The service sees no request.
        QTest::newRow("spaces only: empty address") << QByteArray("   \t ") << false;
        QTest::newRow("address with spaces around") << QByteArray("  <url>\t ") << true;
    }
    void manifestUrlFromTheEnvironment()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, requested);
        // The service's address is filled in here through a placeholder, inside the surrounding
        // spaces. For the row of spaces there is nothing to replace.
        value.replace("<url>", m_service.url(kManifestPath).toEncoded());
        qputenv("VELMORA_OTA_URL", value);
        QVERIFY(m_service.setAnswer(kManifestPath, 200, "{}"));
        OtaUpdater updater;
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        // Even with an empty address the end has to be signalled from the event loop after
        // startupCheck returned; a signal sent earlier would leave this wait to time out.
        QVERIFY(done.wait());
        QCOMPARE(m_service.requests(kManifestPath).size(), requested ? 1 : 0);
        const QStringList lines = journal();
        QCOMPARE(lines.size(), requested ? 1 : 2); // a failed fetch adds its back-off
        if (requested)
            QCOMPARE(lines.first(), kInvalid);
        else
            QVERIFY2(lines.first().startsWith(QStringLiteral("[ota] manifest fetch failed: ")), qPrintable(lines.first()));
    }

    void silentTimeoutFailsTheAttempt()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(PublishTool::sign(manifestFor(QStringLiteral("2.40"), someFiles())))));
        OtaTimings timings;
        timings.silentTimeoutMs = 300;
        // Writes a staged file and then reports nothing, like an update that hangs. Only the 300
        // ms time-out can end this attempt.
        OtaUpdater updater(timings, standIn([this](OtaUpdater &) {
            QVERIFY(writeFile(m_staging + QStringLiteral("/Orvex.exe"), "new"));
        }));
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        QCOMPARE(m_choices.size(), 1);
        QCOMPARE(journal().filter(QStringLiteral("FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=check kind=network local=2.31 target=2.40 "
                                            "reason=静默更新超时")});
        QVERIFY2(journal().last().startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s): 2.40 not "
                                                            "blocked, no update request before ")),
                 qPrintable(journal().last()));
        const QJsonObject record = state();
        QCOMPARE(record.value(QStringLiteral("version")).toString(), QStringLiteral("2.40"));
        QCOMPARE(record.value(QStringLiteral("failCount")).toInt(), 1);
        QCOMPARE(record.value(QStringLiteral("stage")).toString(), QStringLiteral("check"));
        QCOMPARE(record.value(QStringLiteral("reason")).toString(), QStringLiteral("静默更新超时"));
        QVERIFY(!QFileInfo::exists(m_staging));
        QVERIFY(!updater.isBusy());
        // The network's fault: not counted against the version, the next starts back off.
        QVERIFY(!isBlocked(QStringLiteral("2.40"), -1));
        QCOMPARE(record.value(QStringLiteral("kind")).toString(), QStringLiteral("network"));
        QCOMPARE(record.value(QStringLiteral("deferredBy")).toString(), QStringLiteral("back-off"));
        QCOMPARE(record.value(QStringLiteral("backoffFailures")).toInt(), 1);
        // installFailures is the record that blocks a version after three entries. A network
        // failure must stay out of it, or a poor connection could shut out a good version.
        QVERIFY(!record.contains(QStringLiteral("installFailures")));

        // A failed run makes no second check.
        updater.startupCheck();
        // The second call signals its end before it returns, and the request count below stays at
        // 1.
        QCOMPARE(done.count(), 2);
        QCOMPARE(m_service.requests(kManifestPath).size(), 1);
    }

    void silentTimeoutAfterTheEndDoesNothing()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(PublishTool::sign(manifestFor(QStringLiteral("2.40"))))));
        OtaTimings timings;
        timings.silentTimeoutMs = 200;
        // Fails the attempt from inside the mode choice, well before the 200 ms time-out, so the
        // timer is still running when the check has ended.
        OtaUpdater updater(timings, standIn([](OtaUpdater &u) {
            u.reportFailure(QStringLiteral("更新包校验失败，已取消安装"), UpdateFailureKind::Network);
        }));
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        // Found by its object name, so renaming the timer in the updater breaks this test.
        auto *timer = updater.findChild<QTimer *>(QStringLiteral("otaSilentTimeout"));
        QVERIFY(timer);
        QSignalSpy fired(timer, &QTimer::timeout);
        // Needs the timer to fire after the failure. The test is about the handler ignoring a late
        // time-out, so an updater that stopped the timer would fail at this line.
        QVERIFY(fired.wait());
        QCoreApplication::processEvents();
        QCOMPARE(done.count(), 1);
        QCOMPARE(journal().filter(QStringLiteral("FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=check kind=network local=2.31 target=2.40 "
                                            "reason=更新包校验失败，已取消安装")});
        QCOMPARE(state().value(QStringLiteral("failCount")).toInt(), 1);
    }

    void twoFailuresInOneAttemptRecordOnce()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        // A count of 3 from an older version. The new record must start again at 1 for 2.40 and
        // neither go on to 4 nor count the second report.
        QVERIFY(writeFile(updateStatePath(), R"({"version":"2.39","failCount":3})"));
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(PublishTool::sign(manifestFor(QStringLiteral("2.40"))))));
        OtaUpdater updater(OtaTimings(), standIn([](OtaUpdater &u) {
            u.reportFailure(QStringLiteral("下载失败（Connection refused）"), UpdateFailureKind::Network);
            u.reportFailure(QStringLiteral("静默更新超时"), UpdateFailureKind::Network);
        }));
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        QCOMPARE(done.count(), 2);
        QCOMPARE(journal().filter(QStringLiteral("FAILED")),
                 (QStringList{QStringLiteral("[ota] FAILED: stage=check kind=network local=2.31 target=2.40 "
                                             "reason=下载失败（Connection refused）"),
                              QStringLiteral("[ota] FAILED: stage=check kind=network local=2.31 target=2.40 "
                                             "reason=静默更新超时")}));
        const QJsonObject record = state();
        QCOMPARE(record.value(QStringLiteral("version")).toString(), QStringLiteral("2.40"));
        QCOMPARE(record.value(QStringLiteral("failCount")).toInt(), 1);
        QCOMPARE(record.value(QStringLiteral("reason")).toString(), QStringLiteral("下载失败（Connection refused）"));
    }

    void firstRunWithoutDataFolder()
    {
        if (!PublishTool::builtInKeyIsTestKey())
            QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
        const QString folder = QFileInfo(updateLogPath()).path();
        // Undoes what init prepared, to stand for a machine on which the program has not yet
        // written anything.
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(m_service.setAnswer(kManifestPath, 200, document(PublishTool::sign(manifestFor(QStringLiteral("2.40"))))));
        OtaUpdater updater(OtaTimings(), standIn([](OtaUpdater &u) {
            u.reportFailure(QStringLiteral("静默更新超时"), UpdateFailureKind::Network);
        }));
        QSignalSpy done(&updater, &OtaUpdater::startupCheckDone);
        updater.startupCheck();
        QVERIFY(done.wait());
        // The failure line comes before the record that creates the folder; the back-off
        // line after it is kept.
        QCOMPARE(state().value(QStringLiteral("failCount")).toInt(), 1);
        // Shows that the journal can be written once the folder is there, and gives the list a
        // known end: two lines, with no failure line before the back-off.
        appendUpdateLog(QStringLiteral("[ota] next"));
        const QStringList lines = journal();
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.first().startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s)")),
                 qPrintable(lines.first()));
        QCOMPARE(lines.last(), QStringLiteral("[ota] next"));
    }

private:
    // Stops the attempt at the mode choice; then runs then(updater), if given.
    OtaUpdater::ModeStandIn standIn(std::function<void(OtaUpdater &)> then = {})
    {
        // Captures this, so the returned function must not be used after the test object is gone;
        // the updaters here are locals of its tests. "then" is copied into it, because the
        // parameter ends with the call to standIn.
        return [this, then](OtaUpdater &updater, const QString &mode, const QString &version, const QUrl &url,
                            const QString &sha256, int attempt) {
            // Recorded before "then" runs, because "then" may report a failure and so end the
            // check; a test woken by that signal already finds the choice.
            m_choices.append(ModeChoice{mode, version, url, sha256, attempt});
            if (then)
                then(updater);
        };
    }

    // Declared before m_service and so destroyed after it: the service's folder stays in place
    // until the service object is gone.
    QTemporaryDir m_root;
    VendorService m_service;
    // Held by pointer so that init can make a new home for each test and cleanup can remove it at
    // a chosen moment.
    std::unique_ptr<TestHome> m_home;
    QString m_appDir;
    QString m_updater;
    QString m_staging;
    // Filled by the function from standIn() and emptied in init. Tests compare its size with 1, so
    // a second mode choice in one run would be noticed.
    QList<ModeChoice> m_choices;
};

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which a Q_OBJECT class defined in a source file requires.
QTEST_GUILESS_MAIN(TestOtaUpdater)
#include "tst_otaupdater.moc"
