/*
 * Drives the update host through a whole-package update from 2.31 to 2.40 and checks what it
 * leaves behind. A case publishes or builds a package, serves a signed manifest with an empty
 * "otaBase", may add service faults, then runs the host process once. The resulting Run goes to
 * one of two verifiers: one for a handoff to the updater, one for a recorded failure. Both also
 * read the journal or state and the folders on disk, so they only make sense after the run. All
 * cases share one fixture, started once and reset around each case.
 */
#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "tests/support/VendorService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <csignal>
#include <QTest>

namespace {

// A pointer taken with auto needs faultRule to have a single overload, and calls through it cannot
// use default arguments.
constexpr auto rule = &UpdateScenario::faultRule;

// Paths come back relative to the folder, so two trees in different places can be compared as
// sets. Only files count: an empty subfolder leaves no trace, and a folder that does not exist
// gives an empty set.
QSet<QString> filesBelow(const QString &folder)
{
    QSet<QString> files;
    // QDir::Files alone skips hidden files; without QDir::Hidden an extra or lost one would go
    // unnoticed in the comparison.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(folder).relativeFilePath(it.next()));
    return files;
}

} // namespace

// The full package, end to end (see OtaFixture for the set-up). The manifest
// offers no per-file store, so the package at its "url" is used.
class TestOtaFull : public QObject
{
    Q_OBJECT

private:
    // Shared by every case, each data row included: init() and cleanup() bracket each of them,
    // while start() and stop() run once.
    OtaFixture m_ota;

    // Where the host is expected to store the download. Both verifiers require it to be gone,
    // since neither a handoff nor a failure may leave the package behind. The path is worked out
    // in the test process, so it must resolve as it does in the host.
    QString packageFile() const
    {
        return AppPaths::tempFolder() + QLatin1Char('/') + QString::fromStdString(platform::updatePackageFileName("2.40"));
    }

    // Publishes the new version and serves its manifest without the store address.
    void publishFullOnly(const std::function<void(QJsonObject &)> &edit = {})
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY(s.publishFile(UpdateScenario::programName(), "program 2.40"));
        QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), "x new 2.40"));
        // A folder with non-ASCII letters and a file name with a space: both must survive the
        // archive, the unpacking and the UTF-8 list that verifyHandedOff() reads back.
        QVERIFY(s.publishFile(QStringLiteral("资源/b c.dll"), QByteArray(100000, 'r')));
        QVERIFY(s.publish());
        QJsonObject manifest = s.manifest();
        // The empty store address is what sends the host to the package at "url" instead of
        // fetching single files.
        manifest.insert(QStringLiteral("otaBase"), QString());
        if (edit)
            edit(manifest);
        // Signing comes after the edit, so a changed manifest still carries a valid signature. A
        // wrong digest put in by the caller therefore reaches the check of the package itself, not
        // just that of the manifest.
        QVERIFY(s.serveSigned(manifest));
    }

    // Serves a package of our own making: bsdtar over `folder` (arguments after
    // "-cf <zip>"), or the given bytes; the manifest names it with its true digest.
    void servePackage(const QStringList &tarArguments, const QString &folder, const QByteArray &bytes = {})
    {
        UpdateScenario &s = m_ota.scenario();
        const QString zip = s.outDir() + QStringLiteral("/custom.zip");
        // Cases that build their own package never call publish(), so the output folder may not
        // exist yet, and bsdtar does not create it.
        QVERIFY(QDir().mkpath(s.outDir()));
        // An empty argument list selects the raw bytes; with arguments given, the bytes are
        // ignored.
        if (tarArguments.isEmpty()) {
            QVERIFY(writeFile(zip, bytes));
        } else {
            QProcess tar;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // bsdtar interprets file names by the locale. LC_ALL overrides LANG and the other LC_
            // variables, so the tester's own settings do not affect the entry names.
            environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            tar.setProcessEnvironment(environment);
            // The arguments are relative names, and bsdtar stores them as given: run from here,
            // "docs" becomes the entry "docs" with no leading folders.
            tar.setWorkingDirectory(folder);
            tar.start(QStringLiteral("bsdtar"), QStringList{QStringLiteral("--format"), QStringLiteral("zip"),
                                                            QStringLiteral("-cf"), zip} + tarArguments);
            // False also when bsdtar could not be started at all, not only after 30 seconds.
            QVERIFY(tar.waitForFinished(30000));
            QVERIFY2(tar.exitCode() == 0, tar.readAllStandardError().constData());
        }
        // Size and digest are taken from the finished file, so the package passes the download and
        // digest checks and only its content can make the update fail.
        const QByteArray content = readFile(zip);
        const QJsonObject manifest{
            {QStringLiteral("version"), QStringLiteral("2.40")},
            {QStringLiteral("url"), m_ota.service().url(s.servicePath(QStringLiteral("custom.zip"))).toString()},
            {QStringLiteral("sha256"), QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())},
            {QStringLiteral("size"), content.size()},
            {QStringLiteral("otaBase"), QString()},
            {QStringLiteral("files"), QJsonObject()},
        };
        QVERIFY(s.serveSigned(manifest));
    }

    // Expects a clean end with exit code 0, an updater that has run, and a staging folder holding
    // exactly the published files plus the list.
    void verifyHandedOff(const UpdateScenario::Run &run)
    {
        UpdateScenario &s = m_ota.scenario();
        // Checked before the exit code, which means nothing after a crash or a run that was cut
        // off; the report then tells what the host did.
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        // The updater is a process of its own and may write its record after the host has ended;
        // its arguments can be read only once the record is there.
        QVERIFY(s.waitForUpdaterRecord());
        QCOMPARE(s.updaterArguments().size(), 5);
        const QSet<QString> published = filesBelow(s.newDir());
        QSet<QString> staged = filesBelow(s.stagingDir());
        // Does two jobs: remove() returns false if the list was not staged, and taking it out lets
        // the remaining set equal the published one.
        QVERIFY(staged.remove(QLatin1String(platform::updateListFileName())));
        QCOMPARE(staged, published);
        // The sets above compare names only, so the bytes are compared file by file.
        for (const QString &file : published)
            QCOMPARE(readFile(s.stagingDir() + '/' + file), readFile(s.newDir() + '/' + file));
        // Every unpacked file is listed, the list itself is not; one path per text line.
        const QByteArray list = readFile(s.listFile());
        QVERIFY(list.endsWith(kTextEol));
        const QStringList listed = QString::fromUtf8(list).split(QString::fromUtf8(kTextEol), Qt::SkipEmptyParts);
        QCOMPARE(QSet<QString>(listed.cbegin(), listed.cend()), published);
        // The set comparison hides duplicates. With three published files, a list naming one of
        // them twice still gives a set of three, but has four line ends and fails here.
        QCOMPARE(list.count(kTextEol), qsizetype(published.size()));
        QVERIFY(!QFileInfo::exists(packageFile()));
    }

    // Expects exactly one recorded failure with the given stage, kind and reason, and nothing left
    // on disk. The default kind also covers a wrong digest and the silent time-out; content that
    // is refused is reported as "package".
    void verifyFailed(const UpdateScenario::Run &run, const QString &stage, const QString &reason,
                      const QString &kind = QStringLiteral("network"))
    {
        UpdateScenario &s = m_ota.scenario();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        // Comparing the whole list also rules out a second FAILED line. The three-argument arg()
        // replaces all markers in one pass, so a percent sign inside the reason stays as it is.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] FAILED")),
                 QStringList{QStringLiteral("[ota] FAILED: stage=%1 kind=%2 local=2.31 target=2.40 reason=%3")
                                 .arg(stage, kind, reason)});
        // The count is per run, not per request: three failed transfers in one run still count as
        // one.
        QCOMPARE(UpdateScenario::state().value(QLatin1String("failCount")).toInt(), 1);
        QCOMPARE(UpdateScenario::state().value(QLatin1String("stage")).toString(), stage);
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
        QVERIFY(!QFileInfo::exists(packageFile()));
        // No recorded arguments means that no updater was started.
        QVERIFY(s.updaterArguments().isEmpty());
    }

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // Without the archive program no package could be unpacked. A QSKIP in initTestCase()
        // skips every test of the class.
        if (!QFileInfo::exists(qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/tar.exe")))
            QSKIP("no tar.exe (bsdtar, part of Windows 10 and later) in the system folder, as under Wine");
#endif
        QVERIFY(m_ota.start());
    }
    void init()
    {
        QVERIFY(m_ota.beginCase());
        QVERIFY(m_ota.scenario().installHost());
        // The installed program differs from the one publishFullOnly() publishes, so there is
        // something to update.
        QVERIFY(m_ota.scenario().install(UpdateScenario::programName(), "program 2.31"));
    }
    void cleanup()
    {
        m_ota.endCase();
    }
    void cleanupTestCase() { m_ota.stop(); }

    void transfers_data()
    {
        QTest::addColumn<QJsonArray>("rules");
        QTest::addColumn<QStringList>("retryLines"); // patterns, in order
        QTest::addColumn<int>("requests");
        QTest::addColumn<QString>("reason"); // empty: handed off

        // The marker takes the number of the attempt about to start, so the first failure is
        // logged as retry 2. The address within Qt's error text is matched loosely.
        const QString serverError = QStringLiteral("^\\[ota\\] full retry %1: Error transferring .* - server replied: Internal Server Error$");
        // Requests 1 and 2 get a 500 and the third is served normally: two retry lines, three
        // requests and a handoff.
        QTest::newRow("two server errors, then success")
            << QJsonArray{rule({{"from", 1}, {"times", 2}, {"status", 500}})}
            << QStringList{serverError.arg(2), serverError.arg(3)} << 3 << QString();
        // All three attempts fail, so no "retry 4" line appears and the last error becomes the
        // reason. Its marker is filled with the package address in transfers(), as the address is
        // not known here.
        QTest::newRow("a third error ends the attempt")
            << QJsonArray{rule({{"from", 1}, {"times", 3}, {"status", 500}})}
            << QStringList{serverError.arg(2), serverError.arg(3)} << 3
            << QStringLiteral("下载失败（Error transferring %1 - server replied: Internal Server Error）");
        // With no Content-Length the surplus of 3000000 bytes shows only while data arrives. The
        // host then aborts, which Qt reports as "Operation canceled", and the unfaulted second
        // request succeeds.
        QTest::newRow("a server sending past the signed size")
            << QJsonArray{rule({{"nth", 1}, {"noContentLength", true}, {"extraBytes", 3000000}})}
            << QStringList{QStringLiteral("^\\[ota\\] full retry 2: Operation canceled$")} << 2 << QString();
        // The rule has neither "nth" nor "from", so it applies to every request and all three
        // attempts are aborted.
        QTest::newRow("always past the signed size")
            << QJsonArray{rule({{"noContentLength", true}, {"extraBytes", 3000000}})}
            << QStringList{QStringLiteral("^\\[ota\\] full retry 2: Operation canceled$"),
                           QStringLiteral("^\\[ota\\] full retry 3: Operation canceled$")}
            << 3 << QStringLiteral("下载失败（Operation canceled）");
    }
    void transfers()
    {
        QFETCH(QJsonArray, rules);
        QFETCH(QStringList, retryLines);
        QFETCH(int, requests);
        QFETCH(QString, reason);
        UpdateScenario &s = m_ota.scenario();
        publishFullOnly();
        QVERIFY(m_ota.service().setFault(s.packagePath(), rules));

        const UpdateScenario::Run run = s.run({QStringLiteral("--package-retry-ms"), QStringLiteral("20")});
        const QStringList lines = UpdateScenario::journal(QStringLiteral("[ota] full retry"));
        // Must come before the loop, which uses the same index for both lists.
        QCOMPARE(lines.size(), retryLines.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(QRegularExpression(retryLines.at(i)).match(lines.at(i)).hasMatch(), qPrintable(lines.at(i)));
        // The attempts are pinned by the retry lines above. The service may count one
        // request more: after it closed a connection mid-answer, Qt's HTTP layer can send
        // the next attempt on a connection it still took for open, see it closed before
        // any answer, and send that attempt again by itself.
        const int seen = s.requests(s.packagePath()).size();
        QVERIFY2(seen == requests || seen == requests + 1, qPrintable(QString::number(seen)));
        if (reason.isEmpty()) {
            verifyHandedOff(run);
            // The journal shows the first 16 hex digits of the digest, so the expected line is cut
            // to the same length.
            const QString digest = s.manifest().value(QLatin1String("sha256")).toString();
            QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] downloaded")),
                     QStringList{QStringLiteral("[ota] downloaded, sha256=%1...").arg(digest.left(16))});
        } else {
            const QString url = m_ota.service().url(s.packagePath()).toString();
            // arg() on a text without a marker prints a warning, so it is called only for the
            // reason that holds one.
            verifyFailed(run, QStringLiteral("download"), reason.contains(QLatin1String("%1")) ? reason.arg(url) : reason);
        }
    }

    // A transfer cut short is continued with a range request naming the first answer's
    // ETag in If-Range, so that a file changed meanwhile comes whole; a part that does
    // not start where the copy ends is refused before a byte of it is written, and a
    // whole answer (this server has no ranges) replaces the copy.
    void misplacedPartIsRefused()
    {
        UpdateScenario &s = m_ota.scenario();
        publishFullOnly();
        const qint64 size = s.manifest().value(QLatin1String("size")).toInteger();
        // For a size of 1001 bytes the copy ends at 500, and both resumes must ask for
        // "bytes=500-".
        const qint64 cut = size / 2;
        // The first answer breaks off at the cut. The second is a 206 whose Content-Range starts
        // at 0 although the copy ends at the cut. The third has no rule and is served in full.
        QVERIFY(m_ota.service().setFault(
            s.packagePath(),
            {rule({{"nth", 1}, {"truncateAfterBytes", cut}}),
             rule({{"nth", 2}, {"status", 206}, {"body", QString(100, QLatin1Char('p'))},
                   {"headers", QJsonObject{{QStringLiteral("Content-Range"), QStringLiteral("bytes 0-99/%1").arg(size)}}}})}));

        const UpdateScenario::Run run = s.run({QStringLiteral("--package-retry-ms"), QStringLiteral("20")});
        verifyHandedOff(run);
        const QString resume = QStringLiteral("[ota] full resume at %1/%2 B").arg(cut).arg(size);
        // The same offset twice proves that the refused part added nothing: had its 100 bytes been
        // appended, the second line would show the cut plus 100.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] full resume")), (QStringList{resume, resume}));
        // Refusing the part means aborting the transfer, so it counts as a failed attempt and is
        // logged as a cancelled operation.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] full retry 3")),
                 QStringList{QStringLiteral("[ota] full retry 3: Operation canceled")});
        const QJsonArray requests = s.requests(s.packagePath());
        QCOMPARE(requests.size(), 3);
        // Index 0 is the first, unranged request; the resumes are at 1 and 2. The recorded header
        // names are in lower case.
        const QJsonObject resumed = requests.at(1).toObject().value(QLatin1String("headers")).toObject();
        QCOMPARE(resumed.value(QLatin1String("range")).toString(), QStringLiteral("bytes=%1-").arg(cut));
        // The service's ETag is the file's SHA-256, which the manifest carries too.
        const QString etag = QLatin1Char('"') + s.manifest().value(QLatin1String("sha256")).toString() + QLatin1Char('"');
        QCOMPARE(resumed.value(QLatin1String("if-range")).toString(), etag);
        // The refused part named no validator: the next resume still names the first answer's.
        const QJsonObject again = requests.at(2).toObject().value(QLatin1String("headers")).toObject();
        QCOMPARE(again.value(QLatin1String("range")).toString(), QStringLiteral("bytes=%1-").arg(cut));
        QCOMPARE(again.value(QLatin1String("if-range")).toString(), etag);
    }

    void digests_data()
    {
        QTest::addColumn<QString>("digest"); // "upper" or "wrong"
        QTest::newRow("upper case") << "upper";
        QTest::newRow("wrong") << "wrong";
    }
    void digests()
    {
        QFETCH(QString, digest);
        UpdateScenario &s = m_ota.scenario();
        // Filled by the callback below, which runs inside publishFullOnly(), so it holds the true
        // digest before the host starts.
        QString actual;
        publishFullOnly([&](QJsonObject &manifest) {
            actual = manifest.value(QLatin1String("sha256")).toString();
            // Hex digits mean the same in either case, so the upper-case digest must be accepted.
            // The wrong one has the full 64 hex digits, so it fails as a mismatch and not for its
            // form.
            manifest.insert(QStringLiteral("sha256"),
                            digest == QLatin1String("upper") ? actual.toUpper() : QString(64, QLatin1Char('e')));
        });

        const UpdateScenario::Run run = s.run();
        // The same in both rows: the host logs the digest it computed, in lower case, not the
        // manifest's, and does so even when the two differ.
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] downloaded")),
                 QStringList{QStringLiteral("[ota] downloaded, sha256=%1...").arg(actual.left(16))});
        if (digest == QLatin1String("upper"))
            verifyHandedOff(run);
        else
            verifyFailed(run, QStringLiteral("verify"), QStringLiteral("更新包校验失败，已取消安装"));
    }

    // Packages that download and verify but must not be installed.
    void refusedContent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("extractLine"); // pattern; empty: none expected
        // The first three rows unpack without an error, so no extract line is expected; they fail
        // because the program is not found under its exact name at the top level.
        QTest::newRow("program one folder down") << "folder" << "更新包内容不完整" << "";
        QTest::newRow("program in other letter case") << "case" << "更新包内容不完整" << "";
        QTest::newRow("nothing but a folder") << "empty" << "更新包内容不完整" << "";
        // The archive program words this message itself, so any text is accepted.
        QTest::newRow("not an archive") << "garbage" << "更新包解压失败" << "^\\[ota\\] extract failed: .+$";
        QTest::newRow("entry leaving the staging folder")
            << "slip" << "更新包解压失败" << "^\\[ota\\] extract failed: unsafe archive entry: \\.\\./escape\\.txt$";
        QTest::newRow("link out of the staging folder")
            << "link" << "更新包解压失败" << "^\\[ota\\] extract failed: unsafe archive entry: outside$";
    }
    void refusedContent()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QFETCH(QString, extractLine);
        UpdateScenario &s = m_ota.scenario();
        // The extra "inner" level keeps "../escape.txt" inside the case's own folder when the
        // package is built.
        const QString source = s.caseDir() + QStringLiteral("/package source/inner");
        const QString program = UpdateScenario::programName();
        QVERIFY(writeFile(source + QStringLiteral("/lib/x.dll"), "x"));
        if (kind == QLatin1String("folder")) {
            QVERIFY(writeFile(source + QStringLiteral("/Orvex-2.40/") + program, "program"));
            servePackage({QStringLiteral("Orvex-2.40")}, source);
        } else if (kind == QLatin1String("case")) {
            QVERIFY(writeFile(source + '/' + program.toLower(), "program"));
            servePackage({program.toLower(), QStringLiteral("lib")}, source);
        } else if (kind == QLatin1String("empty")) {
            QVERIFY(QDir(source).mkpath(QStringLiteral("docs")));
            servePackage({QStringLiteral("docs")}, source);
        } else if (kind == QLatin1String("garbage")) {
            // No arguments: servePackage() writes these bytes as they are and does not use the
            // folder.
            servePackage({}, QString(), QByteArray(5000, 'g'));
        } else if (kind == QLatin1String("slip")) {
            QVERIFY(writeFile(source + '/' + program, "program"));
            QVERIFY(writeFile(source + QStringLiteral("/../escape.txt"), "escape"));
            // -P makes bsdtar keep path names as given, so the entry really is called
            // "../escape.txt". The program is packed too, so the package is not refused as
            // incomplete.
            servePackage({QStringLiteral("-P"), program, QStringLiteral("../escape.txt")}, source);
        } else if (kind == QLatin1String("link")) {
            QVERIFY(writeFile(source + '/' + program, "program"));
            QVERIFY(QDir().mkpath(s.caseDir() + QStringLiteral("/outside")));
            // Gives the name to pack for a link from the source folder to the outside folder; an
            // empty name means the link could not be made.
            const QString link = archiveLinkEntry(source, QStringLiteral("outside"), s.caseDir() + QStringLiteral("/outside"));
            QVERIFY(!link.isEmpty());
            servePackage({program, link}, source);
        }

        const UpdateScenario::Run run = s.run();
        // The check for completeness belongs to the "extract" stage as well, so all rows share
        // stage and kind and differ in reason and journal line.
        verifyFailed(run, QStringLiteral("extract"), reason, QStringLiteral("package"));
        const QStringList lines = UpdateScenario::journal(QStringLiteral("[ota] extract failed"));
        if (extractLine.isEmpty()) {
            QVERIFY(lines.isEmpty());
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(QRegularExpression(extractLine).match(lines.first()).hasMatch(), qPrintable(lines.first()));
        }
        // Nothing landed beside the staging folder or through a link.
        QVERIFY(!QFileInfo::exists(s.caseDir() + QStringLiteral("/escape.txt")));
        // The folder exists in the "link" row only; QDir::isEmpty() is also true for a folder that
        // does not exist, so the other rows pass.
        QVERIFY(QDir(s.caseDir() + QStringLiteral("/outside")).isEmpty());
    }

    // The silent time-out ends a package download that has stalled; the abort is then
    // handled as a failed attempt whose retry finds the update over.
    void stallEndedBySilentTimeout()
    {
        UpdateScenario &s = m_ota.scenario();
        publishFullOnly();
        // The stall of 4000 ms far outlasts the silent time-out of 600 ms, so the time-out is what
        // ends the download.
        QVERIFY(m_ota.service().setFault(s.packagePath(), {rule({{"nth", 1}, {"stallAfterBytes", 100}, {"stallMs", 4000}})}));

        // The linger of 800 ms leaves room for the 50 ms retry delay after the failure, so the
        // late retry line still reaches the journal.
        const UpdateScenario::Run run = s.run({QStringLiteral("--silent-ms"), QStringLiteral("600"),
                                               QStringLiteral("--package-retry-ms"), QStringLiteral("50"),
                                               QStringLiteral("--linger-ms"), QStringLiteral("800")});
        verifyFailed(run, QStringLiteral("download"), QStringLiteral("静默更新超时"));
        // The retry is logged but sends no request, as the update is already over by then.
        QCOMPARE(s.requests(s.packagePath()).size(), 1);
        QCOMPARE(UpdateScenario::journal().constLast(), QStringLiteral("[ota] full retry 2: Operation canceled"));
    }

    // An archive program that starts unpacking and then hangs: the silent time-out
    // ends the attempt meanwhile, the program is killed and what it wrote is removed,
    // and the GUI thread never stops serving its events.
    void hungArchiveProgram()
    {
#ifdef Q_OS_WIN
        QSKIP("the archive program is System32\\tar.exe, named by its full path: no hanging program can take its place");
#endif
        UpdateScenario &s = m_ota.scenario();
        const QString realTar = QStandardPaths::findExecutable(QStringLiteral("bsdtar"));
        if (realTar.isEmpty())
            QSKIP("bsdtar is not installed");
        publishFullOnly();

        // Stands in for the system's archive program on the host's search path: the
        // listings are real, the extraction writes a file and never ends.
        const QString bin = s.caseDir() + QStringLiteral("/stand-in bin");
        const QString pids = s.caseDir() + QStringLiteral("/stand-in pids");
        // The script notes its process id, then uses exec, which keeps that id: the recorded
        // number is the one of the sleep or the real bsdtar. For an extraction, the fourth
        // argument is the folder to unpack into.
        QVERIFY(writeFile(bin + QStringLiteral("/bsdtar"),
                          QStringLiteral("#!/bin/sh\n"
                                         "echo $$ >> \"$ORVEX_STAND_IN_PIDS\"\n"
                                         "if [ \"$1\" = -xf ]; then\n"
                                         "  echo partial > \"$4/partial.bin\"\n"
                                         "  exec sleep 300\n"
                                         "fi\n"
                                         "exec '%1' \"$@\"\n").arg(realTar).toUtf8()));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/bsdtar"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        s.setHostEnvironment(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
        s.setHostEnvironment(QStringLiteral("ORVEX_STAND_IN_PIDS"), pids);

        bool sawPartial = false;
        // The 2500 ms must leave time for the download, two listings and the start of the
        // extraction, or the time-out would strike too early to test the hang.
        const UpdateScenario::Run run = s.run({QStringLiteral("--silent-ms"), QStringLiteral("2500"),
                                               QStringLiteral("--tick-ms"), QStringLiteral("10"),
                                               QStringLiteral("--linger-ms"), QStringLiteral("500")},
                                              [&](QProcess &) {
                                                  // Watches while the host still runs, since the file
                                                  // must be gone at the end. Without this proof, the
                                                  // later check for an absent staging folder would
                                                  // also pass if nothing had been unpacked.
                                                  sawPartial = QTest::qWaitFor([&] {
                                                      return QFileInfo::exists(s.stagingDir() + QStringLiteral("/partial.bin"));
                                                  }, 10000);
                                              });
        QVERIFY(sawPartial);
        verifyFailed(run, QStringLiteral("extract"), QStringLiteral("静默更新超时"));
        const QStringList all = UpdateScenario::journal();
        // Only the back-off line may follow the failure: killing the archive program must not be
        // logged as an extraction failure of its own.
        QCOMPARE(all.at(all.size() - 2),
                 QStringLiteral("[ota] FAILED: stage=extract kind=network local=2.31 target=2.40 reason=静默更新超时"));
        QVERIFY(all.constLast().startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s)")));

        const QStringList started = QString::fromUtf8(readFile(pids)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(started.size(), 3); // two listings, one extraction
        // Since exec keeps the id, a sleep that outlived the host would be found here.
        for (const QString &pid : started)
            QVERIFY2(!TestProcess::isRunning(pid.toLongLong()), qPrintable(QStringLiteral("stand-in %1 still runs").arg(pid)));

        // Stays -1 if the host printed no such line, which the final check rejects.
        int gap = -1;
        for (const QString &line : run.output) {
            // The text after the first space is the number: "largestTickGapMs 14" gives 14.
            if (line.startsWith(QLatin1String("largestTickGapMs ")))
                gap = line.section(QLatin1Char(' '), 1).toInt();
        }
        qInfo("largest gap between ticks of the GUI thread's 10 ms timer: %d ms", gap);
        // The limit is ten periods of the 10 ms timer: enough for a busy machine, but far below
        // the gap that waiting for the hung program on the GUI thread would cause.
        QVERIFY2(gap >= 0 && gap < 100, qPrintable(QStringLiteral("largest gap between ticks: %1 ms").arg(gap)));
    }
};

// Creates a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOtaFull)
#include "tst_otafull.moc"
