/*
 * Drives the updater as a separate host process and judges it from outside: by its output and exit
 * code, its journal lines, its saved state and the requests that reached the server. A case
 * installs local files, registers published ones with publishFile(), and calls publish() to make
 * the manifest. Some cases then edit that manifest and serve it again through serveSigned(), or
 * swap an installed file for a named pipe, before run() starts the host. The fixture is shared by
 * the whole class, while init() and cleanup() begin and end a case around each test row. Pipes are
 * listed in a member so that a reader blocked on one is let go even when a check fails half-way.
 */
#include "tests/update/OtaFixture.h"
#include "tests/update/UpdateScenario.h"

#include <QFileInfo>
#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

namespace {

// The path must already hold a file: QFile::remove() fails on a missing one, and mkfifo refuses a
// path that is taken. A mkfifo that cannot be started gives a negative result, which counts as
// failure here too.
bool makeFifo(const QString &path)
{
    return QFile::remove(path) && QProcess::execute(QStringLiteral("mkfifo"), {path}) == 0;
}

// Opening a pipe for reading and writing never blocks, and lets a reader stuck in
// opening it go on to an immediate end of data.
void releaseFifo(const QString &path)
{
    QFile file(path);
    // The result of opening is ignored, since a pipe may already have been released or be gone by
    // clean-up time. ReadWrite also creates an ordinary file where nothing exists, so call this
    // before the case folder is checked or removed.
    if (file.open(QIODevice::ReadWrite))
        file.close();
}

} // namespace

// The local scan and the choice it leads to, end to end (see OtaFixture for the
// set-up): nothing to do, the per-file download, or the full package instead.
class TestOtaScan : public QObject
{
    Q_OBJECT

private:
    // One fixture for the whole run: started once, then reset per row by beginCase() and
    // endCase().
    OtaFixture m_ota;
    // Pipes made by the current row, for cleanup() to release. A test adds its pipe right after
    // making it, before anything can fail in between.
    QStringList m_fifos;

    // The same files installed and published.
    void both(const QString &relative, const QByteArray &content)
    {
        // A failing QVERIFY returns from this helper alone: the row is marked as failed, but the
        // calling test carries on to its next statement.
        QVERIFY(m_ota.scenario().install(relative, content));
        QVERIFY(m_ota.scenario().publishFile(relative, content));
    }

    // Files fetched from the per-file store, by manifest key.
    QSet<QString> storeRequests() const
    {
        // Held in a variable because both iterators must come from the same list. The set drops
        // order and repeats, so a file requested twice counts once in the checks below.
        const QStringList files = m_ota.scenario().storeFetches();
        return QSet<QString>(files.cbegin(), files.cend());
    }

    // Exit code 3 is also what the timed-out and the refused runs below end with, so the exact
    // journal text is what tells this outcome apart. The first two journal lines are skipped, and
    // any further line after the two expected ones fails the comparison.
    void verifyNothingToDo(const UpdateScenario::Run &run)
    {
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.output, QStringList{QStringLiteral("startupCheckDone")});
        QCOMPARE(UpdateScenario::journal().mid(2),
                 (QStringList{QStringLiteral("[ota] incremental mode"),
                              QStringLiteral("[ota] all files match manifest, nothing to do")}));
        // A scan that finds no difference must leave no trace: neither saved state nor a staging
        // folder.
        QVERIFY(UpdateScenario::state().isEmpty());
        QVERIFY(!QFileInfo::exists(m_ota.scenario().stagingDir()));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_ota.start()); }
    void init()
    {
        // Qt Test calls this before every data row, not once per test function, so rows cannot see
        // each other's files.
        QVERIFY(m_ota.beginCase());
        QVERIFY(m_ota.scenario().installHost());
        m_fifos.clear();
    }
    void cleanup()
    {
        // Runs after failed and skipped rows as well. The pipes are released before the case ends,
        // so that no reader is still stuck in one by then; releasing one a second time does no
        // harm.
        for (const QString &fifo : std::as_const(m_fifos))
            releaseFifo(fifo);
        m_ota.endCase();
    }
    void cleanupTestCase() { m_ota.stop(); }

    void compares_data()
    {
        QTest::addColumn<QString>("change");
        // The manifest keys expected to be requested from the store. An empty list means the run
        // must end as "nothing to do".
        QTest::addColumn<QStringList>("fetched");
        QTest::newRow("identical installation") << "none" << QStringList();
        QTest::newRow("upper-case digests") << "upper case" << QStringList();
        QTest::newRow("same size, other content") << "content" << QStringList{"lib/x.dll"};
        QTest::newRow("other size, not hashed") << "size" << QStringList{"lib/x.dll"};
        // The key has a space and non-ASCII letters, so this row also shows that such a name
        // reaches the store intact.
        QTest::newRow("missing locally") << "missing" << QStringList{"资源/b c.dll"};
        QTest::newRow("local extra file ignored") << "extra" << QStringList();
    }
    void compares()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, fetched);
        UpdateScenario &s = m_ota.scenario();
        both(UpdateScenario::programName(), "program");
        both(QStringLiteral("big.dat"), QByteArray(65536, 'b'));
        both(QStringLiteral("资源/b c.dll"), "resource");
        both(QStringLiteral("lib/x.dll"), "x old 2.31");
        if (change == QLatin1String("content")) {
            // Replaces just the published side. Both texts are 10 bytes long, so the sizes agree
            // and the digest alone can reveal the change.
            QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), "x new 2.40"));
        } else if (change == QLatin1String("size")) {
            // A pipe reports size 0 and blocks whoever opens it to read: had the scan
            // hashed it, the update would hang here.
#ifdef Q_OS_WIN
            QSKIP("Windows has no pipes in the file system: the unhashed size change is tested on Linux");
#endif
            // both() has put a 10-byte file here, which makeFifo() needs. The manifest keeps size
            // 10 against the pipe's 0, so the size settles the comparison.
            const QString pipe = s.appDir() + QStringLiteral("/lib/x.dll");
            QVERIFY(makeFifo(pipe));
            m_fifos.append(pipe);
        } else if (change == QLatin1String("missing")) {
            QVERIFY(QFile::remove(s.appDir() + QStringLiteral("/资源/b c.dll")));
        } else if (change == QLatin1String("extra")) {
            QVERIFY(s.install(QStringLiteral("plugins/extra.dll"), "not in the manifest"));
        }
        // Comes after the last publishFile(), and before the manifest is read back for editing
        // below.
        QVERIFY(s.publish());
        if (change == QLatin1String("upper case")) {
            QJsonObject manifest = s.manifest();
            QJsonObject files = manifest.value(QLatin1String("files")).toObject();
            // toObject() returns copies, so each level has to be written back: the entry into
            // files, then files into the manifest. Without that, the served digests would still be
            // in their old case and the row would prove nothing.
            for (auto it = files.begin(); it != files.end(); ++it) {
                QJsonObject entry = it.value().toObject();
                entry.insert(QStringLiteral("sha256"), entry.value(QLatin1String("sha256")).toString().toUpper());
                it.value() = entry;
            }
            manifest.insert(QStringLiteral("files"), files);
            QVERIFY(s.serveSigned(manifest));
        }

        const UpdateScenario::Run run = s.run();
        QCOMPARE(storeRequests(), QSet<QString>(fetched.cbegin(), fetched.cend()));
        if (fetched.isEmpty()) {
            verifyNothingToDo(run);
        } else {
            QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
            QCOMPARE(run.exitCode, 0);
            // The fetched file has 10 bytes, or 8 in the missing row, which is 0 in whole
            // megabytes.
            QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] delta:")),
                     QStringList{QStringLiteral("[ota] delta: 1 files, 0 MB")});
        }
    }

    // Manifest files of 1000 bytes in all: a delta of half of it is fetched file by
    // file, one byte more falls back to the full package, found beside the store.
    void halfSizeRule_data()
    {
        QTest::addColumn<QStringList>("changed");
        QTest::addColumn<QString>("line");
        const QString program = UpdateScenario::programName();
        // The program's 100 bytes and the 400 of a.bin make exactly half of 1000, which still
        // counts as small enough. The next row adds c.bin, a single byte, to cross the limit.
        QTest::newRow("500 of 1000") << QStringList{program, "a.bin"} << "[ota] delta: 2 files, 0 MB";
        QTest::newRow("501 of 1000") << QStringList{program, "a.bin", "c.bin"}
                                     << "[ota] delta too large (501/1000 B), fallback full";
    }
    void halfSizeRule()
    {
        QFETCH(QStringList, changed);
        QFETCH(QString, line);
#ifdef Q_OS_WIN
        // Just the full-package row depends on tar.exe; the per-file row runs without it.
        if (line.endsWith(QLatin1String("fallback full")) && !QFileInfo::exists(qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/tar.exe")))
            QSKIP("no tar.exe (bsdtar, part of Windows 10 and later) in the system folder, as under Wine");
#endif
        UpdateScenario &s = m_ota.scenario();
        // 100 + 400 + 499 + 1 = 1000 bytes. The expected journal lines depend on these sizes, so
        // change them together.
        const QList<QPair<QString, int>> files{
            {UpdateScenario::programName(), 100}, {QStringLiteral("a.bin"), 400}, {QStringLiteral("b.bin"), 499},
            {QStringLiteral("c.bin"), 1}};
        for (const auto &[name, size] : files) {
            QVERIFY(s.publishFile(name, QByteArray(size, 'n')));
            // Changed files differ in content but not in size, so the delta adds up to the same
            // bytes whichever side is measured.
            QVERIFY(s.install(name, QByteArray(size, changed.contains(name) ? 'o' : 'n')));
        }
        QVERIFY(s.publish());

        const UpdateScenario::Run run = s.run();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 0);
        // Tied to the data rows: three changed names stand for the fallback row, two for the
        // per-file row. A new row with another count needs a different test here.
        const bool full = changed.size() == 3;
        QCOMPARE(UpdateScenario::journal(full ? QStringLiteral("[ota] delta too large") : QStringLiteral("[ota] delta:")),
                 QStringList{line});
        // The two ways exclude each other: either one package request and no store request, or two
        // store requests and no package.
        QCOMPARE(s.requests(s.packagePath()).size(), full ? 1 : 0);
        QCOMPARE(storeRequests().size(), full ? 0 : 2);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] downloaded, sha256=")).size(), full ? 1 : 0);
    }

    void deltaLineInWholeMegabytes()
    {
        UpdateScenario &s = m_ota.scenario();
        both(UpdateScenario::programName(), "program");
        // Unchanged ballast that keeps the delta under half. With it the manifest totals 5767175
        // bytes and the delta is 2621440; without it nearly everything would have changed and the
        // full package would be chosen, with no such delta line.
        both(QStringLiteral("big.dat"), QByteArray(3 * 1048576, 'b'));
        // 1048576 + 1048576 + 524288 bytes are 2.5 MB, and the journal must show 2: the fraction
        // is cut off, not rounded up.
        for (const auto &[name, size] : {QPair<QString, int>{QStringLiteral("one.dat"), 1048576},
                                         QPair<QString, int>{QStringLiteral("two.dat"), 1048576},
                                         QPair<QString, int>{QStringLiteral("half.dat"), 524288}}) {
            QVERIFY(s.install(name, QByteArray(size, 'o')));
            QVERIFY(s.publishFile(name, QByteArray(size, 'n')));
        }
        QVERIFY(s.publish());

        const UpdateScenario::Run run = s.run();
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(UpdateScenario::journal(QStringLiteral("[ota] delta:")),
                 QStringList{QStringLiteral("[ota] delta: 3 files, 2 MB")});
    }

    // The silent time-out fails the attempt while the scan is still hashing; the
    // scan's late result changes nothing.
    void scanOutlivesSilentTimeout()
    {
        UpdateScenario &s = m_ota.scenario();
        both(UpdateScenario::programName(), "program");
        both(QStringLiteral("empty.dat"), QByteArray());
        // A real difference, so that a late scan result would have something to fetch if it were
        // still acted upon. This gives the check for no store requests its meaning.
        QVERIFY(s.install(QStringLiteral("lib/x.dll"), "x old 2.31"));
        QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), "x new 2.40"));
        QVERIFY(s.publish());
#ifdef Q_OS_WIN
        QSKIP("Windows has no pipes in the file system: a scan that blocks is tested on Linux");
#endif
        // Same size as in the manifest (0), so it is hashed, and opening it blocks.
        const QString pipe = s.appDir() + QStringLiteral("/empty.dat");
        QVERIFY(makeFifo(pipe));
        m_fifos.append(pipe);

        bool released = false;
        const UpdateScenario::Run run =
            s.run({QStringLiteral("--silent-ms"), QStringLiteral("300"), QStringLiteral("--linger-ms"),
                   QStringLiteral("1500")},
                  [&](QProcess &host) {
                      // The pipe still blocks the scan at this point, so the signal can come from
                      // the time-out alone, and releasing afterwards makes the scan's result late.
                      // peek() leaves the output in the buffer, so that it can still be read for
                      // run.output.
                      if (QTest::qWaitFor([&] { return host.peek(1 << 16).contains("startupCheckDone"); }, 20000)) {
                          releaseFifo(pipe);
                          released = true;
                      }
                  });
        // Shows that the signal was seen within 20 seconds and the pipe released by this callback.
        // Otherwise the checks below would say nothing about a late result.
        QVERIFY(released);
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        QCOMPARE(run.output, QStringList{QStringLiteral("startupCheckDone")});
        const QStringList lines = UpdateScenario::journal().mid(2);
        // The exact count matters: a late scan result that was still handled would add a line,
        // such as the delta one.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.mid(0, 2),
                 (QStringList{QStringLiteral("[ota] incremental mode"),
                              QStringLiteral("[ota] FAILED: stage=check kind=network local=2.31 target=2.40 reason=静默更新超时")}));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("[ota] back-off after 1 failed attempt(s)")));
        QVERIFY(storeRequests().isEmpty());
        // Unlike a run with nothing to do, the failed attempt is recorded, with the stage it had
        // reached.
        QCOMPARE(UpdateScenario::state().value(QLatin1String("stage")).toString(), QStringLiteral("check"));
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
    }

    // A key that would lead out of the application, staging or store folder, or that
    // Windows would read as another name, refuses the manifest as it is read: no file is
    // looked at or requested, no attempt starts, nothing counts against the version.
    void windowsNameRulesRefuseTheManifest_data()
    {
        QTest::addColumn<QStringList>("keys"); // added to the published files
        QTest::addColumn<QString>("problem");
        QTest::newRow("parent") << QStringList{"../outside.dll"} << "\"../outside.dll\" is not a safe relative path";
        QTest::newRow("absolute") << QStringList{"/etc/hostname"} << "\"/etc/hostname\" is not a safe relative path";
        QTest::newRow("stream") << QStringList{"Orvex:evil"} << "\"Orvex:evil\" contains a colon";
        // This row and the next clash with lib/x.dll, which the test body publishes. They rely on
        // that file keeping its name.
        QTest::newRow("case only") << QStringList{"lib/X.dll"} << "\"lib/X.dll\" and \"lib/x.dll\" differ only in case";
        QTest::newRow("file and folder but for case")
            << QStringList{"LIB"} << "\"LIB\" is a file and, but for case, a folder of \"lib/x.dll\"";
        QTest::newRow("8.3 alias") << QStringList{"PROGRA~1/x.dll"}
                                   << "\"PROGRA~1/x.dll\" has a name of the 8.3 short form (PROGRA~1)";
        QTest::newRow("8.3 alias with extension") << QStringList{"lib/XDLL~12.DLL"}
                                                  << "\"lib/XDLL~12.DLL\" has a name of the 8.3 short form (XDLL~12.DLL)";
        QTest::newRow("reserved device") << QStringList{"CON"} << "\"CON\" names a reserved device (CON)";
        // Windows goes by the part before the first dot, whatever the case or folder, so
        // "nul.tar.gz" still means the device NUL.
        QTest::newRow("reserved device with extension") << QStringList{"lib/nul.tar.gz"}
                                                        << "\"lib/nul.tar.gz\" names a reserved device (nul.tar.gz)";
        QTest::newRow("reserved port") << QStringList{"com1.dll"} << "\"com1.dll\" names a reserved device (com1.dll)";
        // Here the dot ends a folder name, and in the next row the space ends a file name: both
        // positions have to be covered.
        QTest::newRow("trailing dot") << QStringList{"lib./y.dll"} << "\"lib./y.dll\" has a name ending in a dot or a space";
        QTest::newRow("trailing space") << QStringList{"y.dll "} << "\"y.dll \" has a name ending in a dot or a space";
    }
    void windowsNameRulesRefuseTheManifest()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, problem);
        UpdateScenario &s = m_ota.scenario();
        both(UpdateScenario::programName(), "program");
        QVERIFY(s.publishFile(QStringLiteral("lib/x.dll"), "x new 2.40"));
        QVERIFY(s.publish());
        QJsonObject manifest = s.manifest();
        QJsonObject files = manifest.value(QLatin1String("files")).toObject();
        // The entry has the usual fields and a digest of the usual 64 digits, leaving the key as
        // the thing to object to. JSON keys are case-sensitive, so "lib/X.dll" is added beside
        // "lib/x.dll" rather than replacing it.
        for (const QString &key : keys)
            files.insert(key, QJsonObject{{QStringLiteral("size"), 4}, {QStringLiteral("sha256"), QString(64, QLatin1Char('0'))}});
        manifest.insert(QStringLiteral("files"), files);
        QVERIFY(s.serveSigned(manifest));

        const UpdateScenario::Run run = s.run();
        QVERIFY2(run.finished && run.status == QProcess::NormalExit, qPrintable(run.report()));
        QCOMPARE(run.exitCode, 3);
        // The refusal has to be the last line, with nothing logged after it, and its text must
        // name the offending key exactly.
        QCOMPARE(UpdateScenario::journal().constLast(),
                 QStringLiteral("[ota] manifest for 2.40 refused before any download: %1 (Windows name rules); "
                                "not counted against 2.40")
                     .arg(problem));
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] FAILED")).isEmpty());
        QVERIFY(UpdateScenario::journal(QStringLiteral("[ota] incremental mode")).isEmpty());
        const QJsonObject state = UpdateScenario::state();
        // Tested key by key, not for an empty state, so unrelated entries are allowed; what must
        // be absent is anything held against the version.
        QVERIFY(!state.contains(QLatin1String("version")));
        QVERIFY(!state.contains(QLatin1String("installFailures")));
        QVERIFY(!state.contains(QLatin1String("deferredUntil")));
        QVERIFY(storeRequests().isEmpty());
        // A refused manifest must not lead to the full package either, as an oversized delta does.
        QVERIFY(s.requests(s.packagePath()).isEmpty());
        QVERIFY(!QFileInfo::exists(s.stagingDir()));
        // Looks for the file that the "parent" row's key would put one level above a folder lying
        // directly in the case folder.
        QVERIFY(!QFileInfo::exists(s.caseDir() + QStringLiteral("/outside.dll")));
    }
};

// Needs no display, yet still provides the application object and event handling that waiting on a
// process relies on. The moc include below is required because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestOtaScan)
#include "tst_otascan.moc"
