/*
 * Runs PackageUnpack on archives that bsdtar has just made, and checks both what lands in the
 * staging folder and what the job reports. Before each test init() builds a fresh temporary tree;
 * the test fills the source folder, packs it with makeArchive() and hands the package to unpack(),
 * which waits for the job's `done` signal. Failing packages must give an error and no staged
 * files, and refused ones must also leave the folder outside the staging folder as it was. The
 * last test puts a sleeping script in bsdtar's place to check the time limit and kill().
 */
#include "platform/UpdateFileNames.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"
#include "update/PackageExtraction.h"
#include "update/PackageUnpack.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Archives are made by bsdtar itself, run in `folder`.
bool makeArchive(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Names such as 资源 go into the archive through the locale's character set, so bsdtar needs a
    // UTF-8 locale whatever the machine's own settings are.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    process.setProcessEnvironment(environment);
    // Relative names in `arguments` are looked up here and stored as given, so the archive holds
    // "Orvex" and not the path of the temporary folder.
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("bsdtar"), arguments);
    // waitForFinished() also gives false when bsdtar could not be started, so a missing program
    // ends here too. The exit code means something only after the process has finished, hence the
    // order of the two conditions.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        qWarning() << process.readAllStandardError();
        return false;
    }
    return true;
}

// Runs the unpacking job to its end: true on success, else `error` says why.
bool unpack(const QString &package, const QString &stagingDir, QString *error)
{
    // The last argument is the job's time limit in milliseconds, the one hungProgram() lowers to
    // 2000.
    PackageUnpack job(package, stagingDir, 60000);
    QSignalSpy done(&job, &UpdateJob::done);
    job.start();
    // The spy is attached before start() and looked at before waiting: if the job ended inside
    // start(), wait() would sit until its own time-out for a signal that had already come.
    if (done.isEmpty() && !done.wait(60000)) {
        *error = QStringLiteral("the job did not end");
        return false;
    }
    if (done.count() != 1) {
        *error = QStringLiteral("the job ended more than once");
        return false;
    }
    *error = job.error();
    // An empty error text is the only sign of success, so a failure without a text would pass for
    // success here.
    return error->isEmpty();
}

bool hardLink(const QString &existing, const QString &link)
{
#ifdef Q_OS_WIN
    // The argument order differs between the two branches: CreateHardLinkW takes the new name
    // first, ln takes the existing file first. The temporary strings behind the utf16() pointers
    // live until the end of the full expression, which covers the call.
    return CreateHardLinkW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(link).utf16()),
                           reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(existing).utf16()), nullptr);
#else
    return QProcess::execute(QStringLiteral("ln"), {existing, link}) == 0;
#endif
}

// The name bsdtar stores for an absolute path given with -P. Under Wine, tar.exe is a
// stand-in that hands the host's bsdtar the host's path, which it stores.
QString storedAbsoluteName(const QString &path)
{
#ifdef Q_OS_WIN
    using ToUnixPath = char *(CDECL *)(LPCWSTR);
    // Only Wine's kernel32.dll exports this function. On Windows itself the lookup gives null and
    // the path is returned as it was passed in.
    const auto toUnix = reinterpret_cast<ToUnixPath>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (toUnix) {
        char *unixPath = toUnix(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()));
        if (!unixPath)
            return path;
        // The text is copied into a QString before the buffer is freed. Wine takes the buffer from
        // the process heap and leaves it to the caller, so HeapFree is the matching call.
        const QString stored = QString::fromUtf8(unixPath);
        HeapFree(GetProcessHeap(), 0, unixPath);
        return stored;
    }
#endif
    return path;
}

// Lists folders as well as files, by paths relative to `folder`, and sorts them so that two
// listings can be compared directly. Hidden entries are included, and the System flag brings in
// broken symbolic links. Linked folders are listed but not entered.
QStringList entriesBelow(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        entries.append(QDir(folder).relativeFilePath(it.next()));
    entries.sort();
    return entries;
}

} // namespace

class TestPackageExtraction : public QObject
{
    Q_OBJECT

private:
    // Owns the tree that the paths below point into. init() replaces it for each test row, which
    // deletes the tree of the row before.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_src;
    QString m_stage;
    QString m_package;
    QString m_outside;

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // A skip in initTestCase() leaves out all tests of the class, so none of them fails merely
        // because the archive program is absent.
        if (!QFileInfo::exists(qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/tar.exe")))
            QSKIP("no tar.exe (bsdtar, part of Windows 10 and later) in the system folder, as under Wine");
#endif
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // Two levels deep on purpose: "../slip.txt" seen from here is source/slip.txt, while the
        // same entry unpacked in the staging folder would land directly in the temporary folder.
        // With one level the two would be the same file, and the test could not tell the source
        // from a written entry.
        m_src = m_dir->filePath(QStringLiteral("source/inner"));
        // The spaces in this name and in the package's folder check that both paths reach the
        // archive program whole.
        m_stage = m_dir->filePath(QStringLiteral("staging folder"));
        m_package = m_dir->filePath(QStringLiteral("package dir/")
                                    + QString::fromStdString(platform::updatePackageFileName("2.40")));
        m_outside = m_dir->filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(m_src));
        QVERIFY(QDir().mkpath(m_stage));
        // bsdtar creates the package file but not the folder it goes into.
        QVERIFY(QDir().mkpath(QFileInfo(m_package).absolutePath()));
        QVERIFY(QDir().mkpath(m_outside));
    }

    void unpacksAndLists()
    {
        QVERIFY(writeFile(m_src + QStringLiteral("/Orvex"), "program"));
        QVERIFY(writeFile(m_src + QStringLiteral("/plugins/b c.dll"), QByteArray(70000, 'b')));
        QVERIFY(writeFile(m_src + QStringLiteral("/资源/中文 名.txt"), "中文"));
        QVERIFY(writeFile(m_src + QStringLiteral("/.hidden"), "h"));
        QVERIFY(writeFile(m_src + QStringLiteral("/.cache/in-hidden-folder"), "h"));
        QVERIFY(QDir(m_src).mkpath(QStringLiteral("empty folder")));
        // A plain file and a folder that only by their names look like Windows shortcuts.
        QVERIFY(writeFile(m_src + QStringLiteral("/帮助.lnk"), "not a shortcut"));
        QVERIFY(writeFile(m_src + QStringLiteral("/d.lnk/inner.txt"), "in"));
        QVERIFY(makeArchive(m_src, {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), m_package,
                                    QStringLiteral("Orvex"), QStringLiteral("plugins"), QStringLiteral("资源"),
                                    QStringLiteral(".hidden"), QStringLiteral(".cache"), QStringLiteral("empty folder"),
                                    QStringLiteral("帮助.lnk"), QStringLiteral("d.lnk")}));

        QString error;
        QVERIFY2(unpack(m_package, m_stage, &error), qPrintable(error));
        QCOMPARE(readFileOrMark(m_stage + QStringLiteral("/plugins/b c.dll")), QByteArray(70000, 'b'));
        QCOMPARE(readFileOrMark(m_stage + QStringLiteral("/资源/中文 名.txt")), QByteArray("中文"));
        QVERIFY(QFileInfo::exists(m_stage + QStringLiteral("/.hidden")));

        // Of what was packed, the list leaves out .hidden, the file in .cache and the empty
        // folder, even though .hidden was just seen on disk.
        QStringList staged = PackageExtraction::stagedFiles(m_stage);
        // The comparison must not depend on the order in which the folder is read. Sorting goes by
        // character code: "O", then "d", "p", 帮 and 资.
        staged.sort();
        QCOMPARE(staged, (QStringList{"Orvex", "d.lnk/inner.txt", "plugins/b c.dll", "帮助.lnk", "资源/中文 名.txt"}));
        QCOMPARE(readFileOrMark(m_stage + QStringLiteral("/帮助.lnk")), QByteArray("not a shortcut"));
    }

    void failuresOfTheProgram_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::newRow("not an archive") << QByteArray("PK\x03\x04 this is not a zip at all") << true;
        // Empty content together with `exists` does not mean an empty file: the test takes it as
        // the request to build a real archive and cut it.
        QTest::newRow("truncated zip") << QByteArray() << true;
        QTest::newRow("no package") << QByteArray() << false;
    }
    void failuresOfTheProgram()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        if (exists && content.isEmpty()) {
            // The first half of a real archive.
            QVERIFY(writeFile(m_src + QStringLiteral("/Orvex"), QByteArray(300000, 'p')));
            QVERIFY(makeArchive(m_src, {QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"),
                                        m_package, QStringLiteral("Orvex")}));
            QByteArray whole = readFileOrMark(m_package);
            // A zip keeps its central directory at the end, so the first half has lost it while
            // still beginning like a proper archive.
            QVERIFY(writeFile(m_package, whole.left(whole.size() / 2)));
        } else if (exists) {
            QVERIFY(writeFile(m_package, content));
        }
        QString error;
        QVERIFY(!unpack(m_package, m_stage, &error));
        QVERIFY(!error.isEmpty());
        // A failed job may not leave files that a later step would pick up as staged.
        QVERIFY(PackageExtraction::stagedFiles(m_stage).isEmpty());
    }

    // Entries that would leave the staging folder: the whole archive is refused and
    // nothing is written anywhere.
    void unsafeArchives_data()
    {
        // `kind` selects how the archive is built, and `entry` is the name the job must give in
        // its error text.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("entry");
        QTest::newRow("parent path") << "parent" << "../slip.txt";
        // The name depends on the temporary folder, so the test fills it in at run time.
        QTest::newRow("absolute path") << "absolute" << "";
        QTest::newRow("link out") << "symlink" << "link";
        QTest::newRow("file through a link") << "through link" << "link";
        QTest::newRow("hard link") << "hardlink" << "hard.txt";
    }
    void unsafeArchives()
    {
        QFETCH(QString, kind);
        QFETCH(QString, entry);
        QVERIFY(writeFile(m_src + QStringLiteral("/Orvex"), "program"));
        // The harmless Orvex comes first in the list. An empty staging folder at the end therefore
        // shows that good entries ahead of the bad one were not written either.
        QStringList arguments{QStringLiteral("--format"), QStringLiteral("zip"), QStringLiteral("-cf"), m_package,
                              QStringLiteral("Orvex")};
        QString planted; // where the unsafe entry would land
        if (kind == QLatin1String("parent")) {
            QVERIFY(writeFile(m_src + QStringLiteral("/../slip.txt"), "slip"));
            arguments.prepend(QStringLiteral("-P"));
            arguments << QStringLiteral("../slip.txt");
            planted = m_dir->filePath(QStringLiteral("slip.txt")); // beside the staging folder
        } else if (kind == QLatin1String("absolute")) {
            planted = m_outside + QStringLiteral("/abs.txt");
            QVERIFY(writeFile(planted, "abs"));
            // Without -P bsdtar would strip the leading slash and store a harmless relative name.
            // Options have to come before the file names, hence the prepend.
            arguments.prepend(QStringLiteral("-P"));
            arguments << planted;
            entry = storedAbsoluteName(planted);
        } else if (kind == QLatin1String("symlink")) {
            const QString link = archiveLinkEntry(m_src, QStringLiteral("link"), m_outside);
            QVERIFY(!link.isEmpty());
            arguments << link;
            planted = m_stage + QStringLiteral("/link");
        } else if (kind == QLatin1String("through link")) {
            // "link" points outside, then "link/planted.txt" would be written through it.
            const QString link = archiveLinkEntry(m_src, QStringLiteral("link"), m_outside);
            QVERIFY(!link.isEmpty());
            QVERIFY(writeFile(m_src + QStringLiteral("/real/planted.txt"), "planted"));
            // The source folder cannot hold "link" both as a link and as a folder, so the file is
            // packed from real/ and renamed on the way in: real/planted.txt is stored as
            // link/planted.txt. The entry "link" does not match ^real/ and keeps its name. It is
            // also the entry the error must name, not the file behind it.
            arguments = QStringList{QStringLiteral("-s"), QStringLiteral(",^real/,link/,")} + arguments;
            arguments << link << QStringLiteral("real/planted.txt");
            planted = m_outside + QStringLiteral("/planted.txt");
        } else if (kind == QLatin1String("hardlink")) {
            QVERIFY(writeFile(m_src + QStringLiteral("/a.txt"), "a"));
            // bsdtar stores the first of two linked names as a file and the second as a hard link
            // to it. With a.txt listed before hard.txt, the refused entry is hard.txt.
            QVERIFY(hardLink(m_src + QStringLiteral("/a.txt"), m_src + QStringLiteral("/hard.txt")));
            // Zip has no hard links; the program reads tar archives as well.
            arguments = QStringList{QStringLiteral("-cf"), m_package, QStringLiteral("Orvex"), QStringLiteral("a.txt"),
                                    QStringLiteral("hard.txt")};
            planted = m_stage + QStringLiteral("/hard.txt");
        }
        QVERIFY(makeArchive(m_src, arguments));
        // The file had to exist to be packed. It is removed before the outside folder is listed,
        // so finding it later can only mean that unpacking wrote it.
        if (kind == QLatin1String("absolute"))
            QVERIFY(QFile::remove(planted));
        const QStringList outsideBefore = entriesBelow(m_outside);

        QString error;
        QVERIFY(!unpack(m_package, m_stage, &error));
        QCOMPARE(error, QStringLiteral("unsafe archive entry: %1").arg(entry));
        // exists() follows a symbolic link and gives false when the target is missing, so the link
        // itself is asked for separately.
        QVERIFY(!QFileInfo::exists(planted) && !QFileInfo(planted).isSymLink());
        // Stricter than stagedFiles(): a leftover folder or hidden file fails here too.
        QCOMPARE(entriesBelow(m_stage), QStringList());
        QCOMPARE(entriesBelow(m_outside), outsideBefore);
    }

    // A run of the archive program past its time limit is killed and fails the job,
    // which ends once; killing a job while the program runs ends it at once as well.
    void hungProgram_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("time limit") << false;
        QTest::newRow("killed from outside") << true;
    }
    void hungProgram()
    {
        QFETCH(bool, killed);
#ifdef Q_OS_WIN
        QSKIP("the program is System32\\tar.exe, named by its full path: no hanging program can take its place");
#endif
        const QString bin = m_dir->filePath(QStringLiteral("bin"));
        const QString pidFile = m_dir->filePath(QStringLiteral("pid"));
        // $$ is the shell's process number, and exec turns that same process into sleep. The
        // number in the file is thus the one the job has to kill, with no child left behind it.
        QVERIFY(writeFile(bin + QStringLiteral("/bsdtar"),
                          QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 300\n").arg(pidFile).toUtf8()));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/bsdtar"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // The script's folder goes in front of the old PATH, so a lookup of "bsdtar" finds the
        // script before the real program.
        qputenv("PATH", QFile::encodeName(bin) + ':' + path);
        QVERIFY(writeFile(m_package, "not read"));

        // The limit leaves the shell time to write its number even on a loaded machine.
        PackageUnpack job(m_package, m_stage, killed ? 60000 : 2000);
        QSignalSpy done(&job, &UpdateJob::done);
        job.start();
        // The checks below return from the function when they fail, so PATH is restored first;
        // otherwise later tests would run the script instead of bsdtar.
        qputenv("PATH", path);
        // The shell makes the file before it writes the number into it.
        QVERIFY(QTest::qWaitFor([&] { return readFileOrMark(pidFile).trimmed().toInt() > 0; }, 10000));
        const int pid = readFileOrMark(pidFile).trimmed().toInt();
        QVERIFY(pid > 0);
        if (killed) {
            job.kill();
            // No event loop runs between kill() and this line, so `done` has to be emitted before
            // kill() returns.
            QCOMPARE(done.count(), 1);
            QVERIFY(job.killed());
        } else {
            QVERIFY(done.wait(10000));
            // The same text that tst_updateerror.cpp expects for UpdateError::ArchiveTimedOut.
            QCOMPARE(job.error(), QStringLiteral("Process operation timed out"));
        }
        // Gone, and reaped: no longer even a zombie.
        QVERIFY(QTest::qWaitFor([&] { return !TestProcess::isRunning(pid); }, 5000));
        // Lets the event loop run a little longer, so that a second `done` caused by the end of
        // the killed process would be counted.
        QTest::qWait(50);
        QCOMPARE(done.count(), 1);
    }
};

// Creates a QCoreApplication without a GUI, which the processes, timers and signal waits above
// need.
QTEST_GUILESS_MAIN(TestPackageExtraction)
#include "tst_packageextraction.moc"
