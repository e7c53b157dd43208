#include "platform/UpdateFileNames.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Short limits for the test entry point; the product waits 30 s, 5 s and 10 s.
const QString kTimings = QStringLiteral("client=4000,terminated=2000,health=1200,retry-file=1000,retry-total=2000,"
                                        "recover-lock=3000");
// The system calls a rename of the updater may be.
const QString kRenameCalls = QStringLiteral("trace=rename,renameat,renameat2");

using FileSet = QMap<QString, QByteArray>;

QByteArray standin(const QByteArray &trailer)
{
    return readFile(QStringLiteral(ORVEX_UPDATER_STANDIN)) + "\n#standin " + trailer + "\n";
}

// Every file below a folder by its relative path with its digest, and every folder with
// "/" appended, so that a stray empty folder shows too.
FileSet digests(const QString &folder)
{
    FileSet set;
    // Hidden and system entries are included so that leftovers such as dot files or dangling links
    // show up in a comparison.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // Folders get an empty value, so comparing two sets covers their existence. A link to a
        // folder counts as a folder here, but the iterator does not enter it.
        if (it.fileInfo().isDir())
            set.insert(relative + QLatin1Char('/'), QByteArray());
        else
            set.insert(relative, QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex());
    }
    return set;
}

// An installation in a folder whose path has spaces and Chinese characters, a staged
// update beside it, and the per-user data folder of the updater.
class Installation
{
public:
    // In the system's temporary folder, or below base.
    explicit Installation(const QString &base = QString())
        : m_root(base.isEmpty() ? QDir::tempPath() + QStringLiteral("/tst_updater-XXXXXX")
                                : base + QStringLiteral("/tst_updater-XXXXXX"))
    {
        // The application, the staging folder and the updater's work folder share this parent. The
        // data folder and the record file lie outside it, so restoring the parent from a Snapshot
        // does not touch the log or the record.
        parent = m_root.path() + QStringLiteral("/Quillon 客户端");
        app = parent + QStringLiteral("/app");
        // Beside the application and on the same file system, which the updater insists on; see
        // refusesStagingOnAnotherFileSystem().
        staging = parent + QLatin1Char('/') + QLatin1String(platform::updateStagingFolderName());
        dataHome = m_root.path() + QStringLiteral("/data");
        // The environment passes dataHome as XDG_DATA_HOME, and the updater's log and result are
        // read from this folder below it.
        dataFolder = dataHome + QStringLiteral("/Halvenor/VelmoraOrvex");
        recordFile = m_root.path() + QStringLiteral("/record.txt");
        // Three of these five files are replaced by the update. web-ui-url.txt and plugins/a/b.dll
        // are not part of it and have to come through unchanged.
        oldFiles = {
            {QStringLiteral("Orvex"), standin("v=old exit=0 sleep=30000")},
            {QStringLiteral("lib/libcore.so"), QByteArray(20000, 'a')},
            {QStringLiteral("files/web-ui-url.txt"), "http://127.0.0.1/\n"},
            {QStringLiteral("plugins/a/b.dll"), QByteArray(5000, 'b')},
            {QStringLiteral("资源/说明 文本.txt"), "旧\n"},
        };
        // Three replacements and two additions, one of them in a folder the old version lacks. The
        // new program sleeps for 30 s, far longer than the health limit of 1200 ms in kTimings, so
        // it counts as staying.
        staged = {
            {QStringLiteral("lib/libcore.so"), QByteArray(30000, 'A')},
            {QStringLiteral("资源/说明 文本.txt"), "新\n"},
            {QStringLiteral("plugins/new/c.dll"), QByteArray(7000, 'c')},
            {QStringLiteral("extra.dat"), "extra\n"},
            {QStringLiteral("Orvex"), standin("v=new exit=0 sleep=30000")},
        };
        // The program is listed first although the updater moves it last, so the tests show that
        // the order of the moves does not come from the list.
        listOrder = QStringList{QStringLiteral("Orvex"), QStringLiteral("lib/libcore.so"),
                                QStringLiteral("资源/说明 文本.txt"), QStringLiteral("plugins/new/c.dll"),
                                QStringLiteral("extra.dat")};
    }

    // Ends whatever still runs from the temporary root before the folder is removed.
    ~Installation()
    {
        // Programs the updater started are not children of this test, so their pids are known from
        // the record file alone. The root is passed along because a recorded pid may belong to
        // some other program by now.
        for (qint64 pid : startedPids())
            TestProcess::killIfFrom(pid, m_root.path());
        // These are the test's own children. They are killed and waited for here, also when a
        // failed check left the test early with an updater still held.
        for (QProcess *process : std::as_const(m_processes)) {
            process->kill();
            process->waitForFinished(5000);
            delete process;
        }
    }

    // Writes the files from oldFiles and staged as they are at the time of the call, so a test
    // that wants another release changes those maps first.
    bool create()
    {
        if (!m_root.isValid())
            return false;
        for (auto it = oldFiles.cbegin(); it != oldFiles.cend(); ++it) {
            if (!writeFile(app + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        // Mode 0750. newContentKeepsTheInstalledPermissions() looks for exactly this after an
        // update.
        QFile::setPermissions(app + QStringLiteral("/Orvex"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                                   | QFileDevice::ExeGroup);
        return stage();
    }

    // Writes the staged files and a list naming listOrder (or the given raw list).
    bool stage(const QByteArray &rawList = QByteArray())
    {
        // A second call writes the same staged files again, so a test can call stage() just to
        // replace the list.
        for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
            if (!writeFile(staging + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        // The staged program gets 0700, not the 0750 of the installed one.
        QFile::setPermissions(staging + QStringLiteral("/Orvex"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                       | QFileDevice::ExeOwner);
        QByteArray list = rawList;
        // An empty argument asks for the normal list. A test that wants a list without a name in
        // it has to pass a single line end, as the "empty list" row does.
        if (list.isEmpty()) {
            for (const QString &path : std::as_const(listOrder))
                list += path.toUtf8() + '\n';
        }
        return writeFile(listFile(), list);
    }

    // The list lies inside the staging folder, so digests(staging) covers it too.
    QString listFile() const { return staging + QLatin1Char('/') + QLatin1String(platform::updateListFileName()); }

    // The old set overlaid with the staged one: 5 + 5 files with 3 names in common make 7. It
    // follows later changes to the maps.
    FileSet newFiles() const
    {
        FileSet set = oldFiles;
        for (auto it = staged.cbegin(); it != staged.cend(); ++it)
            set.insert(it.key(), it.value());
        return set;
    }

    // The digests a folder holding exactly these files shows.
    static FileSet expected(const FileSet &files)
    {
        FileSet set;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            set.insert(it.key(), QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex());
            // digests() also reports folders, so each parent has to be added: plugins/new/c.dll
            // gives plugins/new/ and then plugins/. A folder met again through another file falls
            // on the same key.
            QString folder = it.key();
            while (folder.contains(QLatin1Char('/'))) {
                folder = folder.left(folder.lastIndexOf(QLatin1Char('/')));
                set.insert(folder + QLatin1Char('/'), QByteArray());
            }
        }
        return set;
    }

    // Given to the client and the updater alike, so that the updater can hand the record file's
    // name on to the programs it starts.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        env.insert(QStringLiteral("ORVEX_STANDIN_RECORD"), recordFile);
        return env;
    }

    // The client: the installed program, told to end after a while.
    qint64 startClient(int sleepMs)
    {
        QProcess *client = track(new QProcess);
        client->setProcessEnvironment(environment());
        // The two arguments also mark this start as the test's own: it is recorded with 2
        // arguments and a restart by the updater with 0, which is what restarts() goes by.
        client->start(app + QStringLiteral("/Orvex"), {QStringLiteral("--sleep-ms"), QString::number(sleepMs)});
        // 0 is no process, so a test can check the result with client > 0.
        if (!client->waitForStarted(5000))
            return 0;
        m_client = client;
        return client->processId();
    }
    QProcess *client() const { return m_client; }

    // The five arguments in the order the updater takes them: pid of the client, staging folder,
    // application folder, program name, list. badCommandLines_data() spoils them one at a time.
    QStringList installArguments(qint64 pid) const
    {
        return {QString::number(pid), staging, app, QStringLiteral("Orvex"), listFile()};
    }

    // The updater's test entry point, started and left running.
    QProcess *startUpdater(const QStringList &arguments, const QStringList &testOptions = {})
    {
        // Tracked, so that the destructor ends an updater that is still held when a check fails.
        QProcess *updater = track(new QProcess);
        updater->setProcessEnvironment(environment());
        updater->setStandardOutputFile(QProcess::nullDevice());
        updater->setStandardErrorFile(m_root.path() + QStringLiteral("/updater.err"), QIODevice::Append);
        // Options of the test build come before the "--", the updater's own arguments after it.
        // testOptions follow kTimings, so a test can give a further --timings for a single limit.
        updater->start(QStringLiteral(ORVEX_UPDATER_TIMED),
                       QStringList{QStringLiteral("--timings"), kTimings} + testOptions + QStringList{QStringLiteral("--")}
                           + arguments);
        updater->waitForStarted(5000);
        return updater;
    }

    // Runs a program to its end; its exit code, or -1 when it crashed or hung.
    int run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(m_root.path() + QStringLiteral("/updater.err"), QIODevice::Append);
        process.start(program, arguments);
        // No exit within 60 s, or a program that could not be started, gives -1, which is none of
        // the codes the tests expect. QProcess kills a child that still runs when the object goes.
        if (!process.waitForFinished(60000))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    int runUpdater(const QStringList &arguments, const QStringList &testOptions = {})
    {
        return run(QStringLiteral(ORVEX_UPDATER_TIMED),
                   QStringList{QStringLiteral("--timings"), kTimings} + testOptions + QStringList{QStringLiteral("--")}
                       + arguments);
    }
    // The product build takes no --timings and no test options. The tests use it for refused
    // command lines and for the recovery, so what the test build left is recovered by the program
    // users run.
    int runProductUpdater(const QStringList &arguments) { return run(QStringLiteral(ORVEX_UPDATER), arguments); }

    // "<version> <arguments given>" of each start of a stand-in, in order.
    QStringList starts() const
    {
        QStringList list;
        // A line such as "started old 1234 2" has four parts, of which the second and the fourth
        // give "old 2". The empty piece after the last line end has one part and drops out.
        for (const QByteArray &line : readFile(recordFile).split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 4)
                list << QString::fromUtf8(parts[1] + ' ' + parts[3]);
        }
        return list;
    }
    // Every recorded start, the clients included; the destructor needs them all.
    QList<qint64> startedPids() const
    {
        QList<qint64> pids;
        for (const QByteArray &line : readFile(recordFile).split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 4)
                pids << parts[2].toLongLong();
        }
        return pids;
    }
    // The programs the updater started (without arguments), by version. A program
    // records itself just after its start: wait until the expected number have, or,
    // when none is expected, a moment for one that should not be there.
    QStringList restarts(int expected) const
    {
        if (expected == 0)
            QTest::qWait(200);
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            QStringList list;
            for (const QString &start : starts()) {
                // The space before the 0 matters: it keeps a count such as 10 from passing as
                // none.
                if (start.endsWith(QLatin1String(" 0")))
                    list << start.section(QLatin1Char(' '), 0, 0);
            }
            // A list longer than expected is returned as it is, so an extra start fails the
            // caller's comparison. After 5 s whatever there is goes back, and a missing start
            // fails in the same way.
            if (list.size() >= expected || timer.elapsed() > 5000)
                return list;
            QTest::qWait(20);
        }
    }

    QString log() const { return QString::fromUtf8(readFile(dataFolder + QStringLiteral("/updater.log"))); }
    // Text that does not parse gives an empty object, in which each value reads as an empty string
    // or 0, so a test comparing the outcome fails with a clear difference.
    QJsonObject result() const
    {
        return QJsonDocument::fromJson(readFile(dataFolder + QStringLiteral("/updater_result.json"))).object();
    }
    // What lies beside the application folder.
    QStringList besideApp() const
    {
        // QDir sorts by name when no order is given, which fixes the order in which the tests
        // expect the staging folder and "app".
        return QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // After a recovery: nothing of the updater's beside the application folder. The
    // recovery leaves the staging folder to the client, which removes it at its next
    // update check.
    QStringList besideAppButStaging() const
    {
        QStringList list = besideApp();
        list.removeAll(QLatin1String(platform::updateStagingFolderName()));
        return list;
    }
    QString root() const { return m_root.path(); }
    // The updater's lock, journal and backup manifest lie here. It is beside the application
    // folder, so leftovers show in besideApp() and not in the digests of the installation.
    QString workFolder() const { return app + QStringLiteral(".update"); }

    // Public, so that a test can change the file sets before create() and build paths of its own.
    QString parent, app, staging, dataHome, dataFolder, recordFile;
    FileSet oldFiles, staged;
    QStringList listOrder;

private:
    // Takes ownership: the caller keeps using the pointer, and the destructor kills and deletes
    // the process.
    QProcess *track(QProcess *process)
    {
        m_processes << process;
        return process;
    }

    // Removes the folder when it goes out of scope, which is after the destructor's body has ended
    // the programs running from it.
    QTemporaryDir m_root;
    QList<QProcess *> m_processes;
    // The client started last, owned through m_processes; null until startClient() has succeeded.
    QProcess *m_client = nullptr;
};

// Waits for the hold file, by which a held updater reports that it has reached its point. The
// final look decides the result, so a file that comes right at the limit still counts.
bool waitForFile(const QString &path, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(path) && timer.elapsed() < ms)
        QTest::qWait(20);
    return QFile::exists(path);
}

// Takes a function and not a text because another process is still writing: the log or trace has
// to be read anew in each round.
bool waitForText(const std::function<QString()> &read, const QString &text, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!read().contains(text) && timer.elapsed() < ms)
        QTest::qWait(20);
    return read().contains(text);
}

// CRC-32C, as the journal's records carry it.
quint32 crc32c(const QByteArray &data)
{
    // The register starts with all bits set and is inverted at the end. Bits are taken lowest
    // first, which is why it shifts right and uses the mirrored polynomial. The text 123456789
    // gives E3069283.
    quint32 crc = 0xFFFFFFFFu;
    for (const char ch : data) {
        // Without the cast, a byte above 7F could be a negative char and would disturb the upper
        // 24 bits as well.
        crc ^= static_cast<unsigned char>(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// Digests as above, each file's with its permission bits.
FileSet digestsAndModes(const QString &folder)
{
    FileSet set = digests(folder);
    for (auto it = set.begin(); it != set.end(); ++it) {
        struct stat st;
        // The mode is appended in octal, so a value reads as a digest followed by, say, " 600". A
        // chmod that leaves the content alone then shows in the comparison too.
        if (::lstat(QFile::encodeName(folder + QLatin1Char('/') + it.key()).constData(), &st) == 0)
            it.value() += ' ' + QByteArray::number(st.st_mode & 07777, 8);
    }
    return set;
}

// Every file and folder below a folder, with content and mode, to put back as it was.
class Snapshot
{
public:
    // Contents are held in memory, so one snapshot can be put back as often as a test needs it.
    static Snapshot take(const QString &folder)
    {
        Snapshot snapshot;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString relative = QDir(folder).relativeFilePath(path);
            if (it.fileInfo().isDir()) {
                snapshot.m_folders << relative;
            } else {
                struct stat st;
                ::lstat(QFile::encodeName(path).constData(), &st);
                // The mode is kept with the content because the recovery has to find a program
                // that can be started.
                snapshot.m_files.insert(relative, {readFile(path), st.st_mode & 07777});
            }
        }
        return snapshot;
    }
    bool restore(const QString &folder) const
    {
        // The folder is emptied first, so that what an earlier recovery added is gone as well and
        // each pass starts from the same state.
        if (!QDir(folder).removeRecursively() || !QDir().mkpath(folder))
            return false;
        for (const QString &relative : m_folders) {
            if (!QDir().mkpath(folder + QLatin1Char('/') + relative))
                return false;
        }
        // The mode is set after the content has been written, as the new file may have been
        // created with other bits.
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
            const QString path = folder + QLatin1Char('/') + it.key();
            if (!writeFile(path, it.value().first) || ::chmod(QFile::encodeName(path).constData(), it.value().second) != 0)
                return false;
        }
        return true;
    }

private:
    QStringList m_folders;
    QMap<QString, QPair<QByteArray, mode_t>> m_files;
};

// The effective user is what decides whether mount and chattr +i are permitted.
bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

// The tests fix the exit codes: 0 for installed or recovered, 1 for refused or rolled back, 2 for
// a command line that was not accepted, 3 when another updater is at work. The test build adds 86
// and 87 for a run it cut short as a kill or as a power cut.
class TestUpdater : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The road: the client ends, the files go into place, the new version starts and
    // stays, everything the install used is gone.
    void installsAndRestartsTheNewVersion()
    {
        Installation inst;
        QVERIFY(inst.create());
        // The client lives for 300 ms, so the updater may find it running and have to wait for it.
        const qint64 client = inst.startClient(300);
        QVERIFY(client > 0);
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        // The staging folder and the updater's work folder are both gone after a full install.
        // After a recovery the staging folder may remain, which is why those tests use
        // besideAppButStaging().
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
        QCOMPARE(inst.result().value(QStringLiteral("reason")).toString(), QString());
        // Counts the five entries of the list, not the seven files of the new set.
        QCOMPARE(inst.result().value(QStringLiteral("files")).toInt(), 5);
        const QString log = inst.log();
        // The steps of a complete install, as the log names them. Each is looked for by itself, so
        // the loop proves that it happened and not its place in the order.
        for (const char *step : {"validate: ok", "lock: ok", "wait: ok", "preflight: ok", "journal: ok", "apply: ok",
                                 "commit: ok", "restart: ok", "health: ok", "clean up: ok", "outcome: ok"})
            QVERIFY2(log.contains(QLatin1String(step)), step);
        // The apply line stands in the middle of the log, so ^ has to match at the start of each
        // line and not just of the whole text.
        QVERIFY(log.contains(QRegularExpression(QStringLiteral(
            "^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] \\[updater\\] apply: ok err=0 \\d+ ms"),
            QRegularExpression::MultilineOption)));
    }

    // A downloaded file is plain data: the new program takes the permissions of the one it
    // replaces, so it can be started.
    void newContentKeepsTheInstalledPermissions()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QByteArray program = QFile::encodeName(inst.app + QStringLiteral("/Orvex"));
        // Without an execute bit on the staged file, the new program could not be started if the
        // updater kept the staged mode.
        QCOMPARE(::chmod(QFile::encodeName(inst.staging + QStringLiteral("/Orvex")).constData(), 0644), 0);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 0);
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
        struct stat st;
        QCOMPARE(::stat(program.constData(), &st), 0);
        // 0750 comes from create(). The mask cuts off the file type, which st_mode also carries.
        QCOMPARE(st.st_mode & 0777, mode_t(0750));
    }

    // The version gate's exit (code 0) within the first seconds is no failure.
    void newVersionEndingWithCodeZeroStays()
    {
        Installation inst;
        // Set before create(), which writes the staged files from this map. With sleep=0 the
        // program ends well within the health limit of 1200 ms.
        inst.staged[QStringLiteral("Orvex")] = standin("v=new exit=0 sleep=0");
        QVERIFY(inst.create());
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        // An early end is judged by its code: 0 keeps the new version, while the same end with
        // code 1 is undone in badReleaseIsRolledBack().
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
    }

    // A broken release: the new program exits with 1 at once.
    void badReleaseIsRolledBack()
    {
        Installation inst;
        inst.staged[QStringLiteral("Orvex")] = standin("v=new exit=1 sleep=0");
        QVERIFY(inst.create());
        // Exit code 1 although the undoing worked: the caller learns that the new version is not
        // installed.
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
        // Both starts are recorded, in order: the new version ran and failed, and the old one was
        // started once its files were back.
        QCOMPARE(inst.restarts(2), (QStringList{QStringLiteral("new"), QStringLiteral("old")}));
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("rolled-back"));
        QVERIFY(inst.result().value(QStringLiteral("reason")).toString().contains(QLatin1String("code 1")));
        QVERIFY(inst.log().contains(QLatin1String("health: FAILED err=1")));
    }

    // Each row is a raw list and a part of the reason it must be refused with. The lists hold
    // Windows forms too, which are refused on every platform the test runs on.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("reason");
        const QString unsafe = QStringLiteral("not a safe relative path");
        // The empty line stands between two good entries and counts as an entry itself; it is not
        // skipped.
        QTest::newRow("empty entry") << QByteArray("lib/libcore.so\n\nextra.dat\n") << unsafe;
        QTest::newRow("absolute") << QByteArray("/etc/passwd\n") << unsafe;
        QTest::newRow("drive letter") << QByteArray("C:/Windows/x.dll\n") << unsafe;
        // Names a file in the current folder of drive C. It does not start with a slash or
        // backslash, so a check for absolute paths that looks there would let it through.
        QTest::newRow("drive relative") << QByteArray("C:x.dll\n") << unsafe;
        QTest::newRow("UNC") << QByteArray("\\\\server\\share\\x.dll\n") << unsafe;
        QTest::newRow("UNC with slashes") << QByteArray("//server/share/x.dll\n") << unsafe;
        // On Windows the part after the colon would name a second data stream of extra.dat.
        QTest::newRow("colon") << QByteArray("extra.dat:stream\n") << unsafe;
        // The length is given because the text holds a zero byte: 5 letters, the zero, 4
        // characters and the line end make 11.
        QTest::newRow("NUL") << QByteArray("extra\0.dat\n", 11) << unsafe;
        QTest::newRow("control character") << QByteArray("extra\t.dat\n") << unsafe;
        QTest::newRow("dot segment") << QByteArray("lib/./libcore.so\n") << unsafe;
        QTest::newRow("parent segment") << QByteArray("lib/../../x\n") << unsafe;
        // Windows drops a dot or a space at the end of a name, so "lib." would lead to lib there,
        // and two different entries could mean one file.
        QTest::newRow("segment ending in a dot") << QByteArray("lib./libcore.so\n") << unsafe;
        QTest::newRow("segment ending in a space") << QByteArray("extra.dat \n") << unsafe;
        // These are device names on Windows, whatever the case and even with an extension, so
        // nul.txt and com1.dll are refused as CON is.
        QTest::newRow("reserved CON") << QByteArray("CON\n") << unsafe;
        QTest::newRow("reserved nul.txt") << QByteArray("files/nul.txt\n") << unsafe;
        QTest::newRow("reserved COM1") << QByteArray("com1.dll\n") << unsafe;
        QTest::newRow("reserved LPT9") << QByteArray("LPT9\n") << unsafe;
        // The repeat is not next to the first mention, so comparing neighbours would not find it.
        QTest::newRow("duplicate") << QByteArray("extra.dat\nlib/libcore.so\nextra.dat\n")
                                   << QStringLiteral("repeats an earlier entry");
        QTest::newRow("invalid UTF-8") << QByteArray("extra.dat\nlib/\xff\xfe.so\n")
                                       << QStringLiteral("not valid UTF-8");
        // C0 AE is a dot written in two bytes, which UTF-8 forbids. A lenient decoder would turn
        // the entry into ../x after a check on the bytes had seen no dots.
        QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xae\xc0\xae/x\n") << QStringLiteral("not valid UTF-8");
        // One line end is one empty entry. A list of no bytes cannot be given here, as stage()
        // would then write the normal list.
        QTest::newRow("empty list") << QByteArray("\n") << unsafe;
        // The first entry is good, so this also shows that the whole list is looked at before a
        // file is moved.
        QTest::newRow("staged file missing") << QByteArray("extra.dat\nlib/missing.so\n")
                                             << QStringLiteral("staged file is missing: lib/missing.so");
        QTest::newRow("staged entry is a folder") << QByteArray("plugins/new\n")
                                                  << QStringLiteral("staged entry is not a regular file");
        QTest::newRow("installed entry is a folder") << QByteArray("plugins/a\n")
                                                     << QStringLiteral("installed entry is not a regular file");
    }
    // Refused before anything is touched: old files byte-identical, staged files as
    // they were, the old program started again, the reason recorded.
    void refusals()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, reason);
        Installation inst;
        QVERIFY(inst.create());
        // The entry plugins/a needs a regular file in the staging folder, or it would already be
        // refused as a missing staged file. With it, the folder plugins/a in the installation is
        // what the updater finds.
        if (QByteArray(QTest::currentDataTag()) == "staged entry is a folder"
            || QByteArray(QTest::currentDataTag()) == "installed entry is a folder")
            QVERIFY(writeFile(inst.staging + QStringLiteral("/plugins/a"), "x"));
        QVERIFY(inst.stage(list));
        // Taken after stage(), so that the list under test is part of the comparison.
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        // A refusal leaves the staged update where it is, but not the updater's own work folder.
        QCOMPARE(inst.besideApp(), (QStringList{QLatin1String(platform::updateStagingFolderName()), QStringLiteral("app")}));
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // The reason is looked for as a part of the text, since the recorded reason may say more,
        // such as which entry it was.
        QVERIFY2(inst.result().value(QStringLiteral("reason")).toString().contains(reason),
                 qPrintable(inst.result().value(QStringLiteral("reason")).toString()));
        QVERIFY(inst.log().contains(QLatin1String("validate: FAILED")));
    }

    // A staging folder on another file system would turn renames into copies.
    void refusesStagingOnAnotherFileSystem()
    {
        if (!isRoot())
            QSKIP("mounting a tmpfs needs root");
        Installation inst;
        QVERIFY(inst.create());
        // Emptied and made again to serve as a bare mount point; files left in it would only be
        // hidden by the mount.
        QVERIFY(QDir(inst.staging).removeRecursively());
        QVERIFY(QDir().mkpath(inst.staging));
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                        QStringLiteral("tmpfs"), inst.staging})
            != 0)
            QSKIP("cannot mount a tmpfs here");
        // Unmounts when the test leaves, also through a failed check. It is declared after inst
        // and so goes before it, which frees the mount point before the temporary root is removed.
        struct Unmount
        {
            QString path;
            ~Unmount() { QProcess::execute(QStringLiteral("umount"), {path}); }
        } unmount{inst.staging};
        // The new file system is empty, so the update has to be staged once more, this time on it.
        QVERIFY(inst.stage());
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // The log and the result can still be written, as the data folder does not lie on the
        // mounted file system.
        QVERIFY(inst.result().value(QStringLiteral("reason")).toString().contains(QLatin1String("not on the volume")));
    }

    // An application folder that cannot be changed is found out before the first move.
    void refusesReadOnlyApplicationFolder()
    {
        // The immutable flag is used because ordinary permissions do not stop root.
        if (!isRoot())
            QSKIP("chattr +i needs root");
        Installation inst;
        QVERIFY(inst.create());
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), inst.app}) != 0)
            QSKIP("chattr +i cannot be set on this file system");
        // Takes the flag off again before ~Installation() runs; with the flag still set, the
        // application folder could not be removed.
        struct Clear
        {
            QString path;
            ~Clear() { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path}); }
        } clear{inst.app};
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        // The list itself is in order, so the validation does not find this. It takes the
        // pre-flight, still ahead of the first move.
        QVERIFY(inst.log().contains(QLatin1String("preflight: FAILED")));
    }

    // The first rows have the wrong number of arguments. The later install rows are complete but
    // for one bad argument, so that argument alone can be the cause.
    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no arguments") << QStringList();
        QTest::newRow("four arguments") << QStringList{QStringLiteral("1"), QStringLiteral("/a"), QStringLiteral("/b"),
                                                       QStringLiteral("Orvex")};
        QTest::newRow("six arguments") << QStringList{QStringLiteral("1"), QStringLiteral("/a"), QStringLiteral("/b"),
                                                      QStringLiteral("Orvex"), QStringLiteral("/c"), QStringLiteral("x")};
        // The real paths exist only after an Installation has been made, so the rows carry
        // placeholders that the test fills in. "12a" must not be read as 12.
        QTest::newRow("pid not numeric") << QStringList{QStringLiteral("12a"), QStringLiteral("@STAGING"),
                                                        QStringLiteral("@APP"), QStringLiteral("Orvex"),
                                                        QStringLiteral("@LIST")};
        QTest::newRow("negative pid") << QStringList{QStringLiteral("-5"), QStringLiteral("@STAGING"),
                                                     QStringLiteral("@APP"), QStringLiteral("Orvex"),
                                                     QStringLiteral("@LIST")};
        QTest::newRow("relative staging folder") << QStringList{QStringLiteral("1"), QStringLiteral("staging"),
                                                                QStringLiteral("@APP"), QStringLiteral("Orvex"),
                                                                QStringLiteral("@LIST")};
        QTest::newRow("relative application folder") << QStringList{QStringLiteral("1"), QStringLiteral("@STAGING"),
                                                                    QStringLiteral("app"), QStringLiteral("Orvex"),
                                                                    QStringLiteral("@LIST")};
        QTest::newRow("program name with a separator") << QStringList{QStringLiteral("1"), QStringLiteral("@STAGING"),
                                                                      QStringLiteral("@APP"), QStringLiteral("bin/Orvex"),
                                                                      QStringLiteral("@LIST")};
        // A backslash separates folders on Windows and is refused in a program name here too.
        QTest::newRow("program name with a backslash") << QStringList{QStringLiteral("1"), QStringLiteral("@STAGING"),
                                                                      QStringLiteral("@APP"), QStringLiteral("..\\Orvex"),
                                                                      QStringLiteral("@LIST")};
        // The recovery form takes two more arguments, the application folder and the program name.
        QTest::newRow("recovery without program") << QStringList{QStringLiteral("--recover"), QStringLiteral("@APP")};
        QTest::newRow("recovery with relative folder") << QStringList{QStringLiteral("--recover"), QStringLiteral("app"),
                                                                      QStringLiteral("Orvex")};
    }
    // Exit code 2 and a log line; nothing touched, nothing started.
    void badCommandLines()
    {
        QFETCH(QStringList, arguments);
        Installation inst;
        QVERIFY(inst.create());
        // Replaces the placeholder in each argument that holds it; the rows without placeholders
        // pass through unchanged.
        arguments.replaceInStrings(QStringLiteral("@STAGING"), inst.staging);
        arguments.replaceInStrings(QStringLiteral("@APP"), inst.app);
        arguments.replaceInStrings(QStringLiteral("@LIST"), inst.listFile());
        const FileSet stagedBefore = digests(inst.staging);
        // The product build, so that the arguments reach the updater as given, with no test
        // options in front.
        QCOMPARE(inst.runProductUpdater(arguments), 2);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.besideApp(), (QStringList{QLatin1String(platform::updateStagingFolderName()), QStringLiteral("app")}));
        // Without accepted arguments the updater does not know which program to start, unlike
        // after a refused list, where the old version comes up again.
        QCOMPARE(inst.restarts(0), QStringList());
        QVERIFY(inst.log().contains(QLatin1String("[updater] command line refused")));
        // No install was attempted, so no result is written. The log line is the only trace,
        // whereas refusals() finds both a log line and a result.
        QVERIFY(!QFile::exists(inst.dataFolder + QStringLiteral("/updater_result.json")));
    }

    void killPoints_data()
    {
        // List order: Orvex, lib/libcore.so, 资源/说明 文本.txt, plugins/new/c.dll, extra.dat;
        // moved with the program last, so file 1 is lib/libcore.so and file 5 is Orvex.
        QTest::addColumn<QString>("point");
        // The set the recovery has to arrive at: false for the old files, true for the new ones.
        QTest::addColumn<bool>("newVersion");
        QTest::newRow("after the journal") << QStringLiteral("journal") << false;
        QTest::newRow("after the first file") << QStringLiteral("file 1") << false;
        QTest::newRow("after the middle file") << QStringLiteral("file 3") << false;
        QTest::newRow("after the last but one file") << QStringLiteral("file 4") << false;
        // The updater is stopped inside the exchange of a single file, between its two moves.
        QTest::newRow("between the moves of one file") << QStringLiteral("between 2") << false;
        QTest::newRow("between the moves of the program") << QStringLiteral("between 5") << false;
        QTest::newRow("after the last file") << QStringLiteral("file 5") << false;
        // Every file in place, but the new version has not passed its check: the backups
        // are still whole and it is undone.
        QTest::newRow("before the health check") << QStringLiteral("commit") << false;
        QTest::newRow("during the health check") << QStringLiteral("health") << false;
        // From this point on the answer turns: the new version has passed its check, so the
        // recovery finishes the install and does not undo it.
        QTest::newRow("after the health check") << QStringLiteral("checked") << true;
    }
    // Killed with SIGKILL at each point, then the recovery form: the folder holds the
    // old set or the new set exactly, and nothing of the install is left beside it.
    void killPoints()
    {
        QFETCH(QString, point);
        QFETCH(bool, newVersion);
        Installation inst;
        QVERIFY(inst.create());
        // The held updater creates this file when it has reached the point. It lies in the data
        // folder, where it cannot disturb the folder comparisons.
        const QString hold = inst.dataHome + QStringLiteral("/held");
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), point, QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        // Shows that the signal ended it. An updater that had run on past its point would have
        // exited normally.
        QCOMPARE(updater->exitStatus(), QProcess::CrashExit);
        // The journal is what tells the recovery that an install was under way, so it has to exist
        // at each of these points.
        QVERIFY(QFile::exists(platformJournal(inst.app)));
        // At "health" and "checked" the new version has already been started; at the earlier
        // points no program has.
        const int started = point == QLatin1String("health") || point == QLatin1String("checked") ? 1 : 0;
        // With nothing expected, restarts() still waits a moment, so a start that should not have
        // happened has time to record itself.
        const QStringList before = inst.restarts(started);
        QCOMPARE(before.size(), started);

        QVERIFY2(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}) == 0,
                 qPrintable(inst.log()));
        QCOMPARE(digests(inst.app), Installation::expected(newVersion ? inst.newFiles() : inst.oldFiles));
        QCOMPARE(inst.besideAppButStaging(), QStringList{QStringLiteral("app")});
        // The recovery form starts nothing: the client that asked goes on by itself.
        QTest::qWait(200);
        // The same list as before the recovery, so neither version was started by it.
        QCOMPARE(inst.restarts(started), before);
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(),
                 newVersion ? QStringLiteral("ok") : QStringLiteral("rolled-back"));
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
    }

    // The updater's renames during a whole install, each as strace counts it: the
    // system call and its number among the calls of that one (strace's when= counts each
    // call by itself). Traced once, without a hold, so that a new rename gets its row.
    void killAtEachRename_data()
    {
        QTest::addColumn<QString>("syscall");
        QTest::addColumn<int>("nth");
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            return;
        Installation inst;
        QVERIFY(inst.create());
        const QString trace = inst.root() + QStringLiteral("/renames.trace");
        QStringList arguments{QStringLiteral("-o"), trace, QStringLiteral("-e"), kRenameCalls,
                              QStringLiteral(ORVEX_UPDATER_TIMED), QStringLiteral("--timings"), kTimings,
                              QStringLiteral("--")};
        // strace ends with the exit code of the program it runs, so 0 is the updater's own result.
        // The install has to succeed as a whole, or later renames would get no row.
        QCOMPARE(inst.run(strace, arguments + inst.installArguments(inst.startClient(0))), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        // Matches a finished call such as rename("a", "b") = 0 and takes its name and its
        // arguments. strace's other lines, such as the exit message, fall through.
        static const QRegularExpression call(QStringLiteral(R"(^(rename\w*)\((.*)\) = 0$)"));
        QMap<QString, int> counts;
        int row = 0;
        for (const QByteArray &line : readFile(trace).split('\n')) {
            const QRegularExpressionMatch match = call.match(QString::fromUtf8(line));
            if (!match.hasMatch())
                continue;
            const QString syscall = match.captured(1);
            // Counted for each call name by itself: a rename after two renameat2 calls is rename
            // #1, not #3.
            const int nth = ++counts[syscall];
            // The two names, shortened to what follows the install's temporary root.
            QString names = match.captured(2);
            names.replace(inst.root() + QLatin1Char('/'), QString());
            static const QRegularExpression folderHandle(QStringLiteral(R"((AT_FDCWD|\b\d+), )"));
            // The folder handle in front of each name would only lengthen the title of the row.
            names.remove(folderHandle);
            QTest::addRow("rename %d (%s #%d): %s", ++row, qPrintable(syscall), nth, qPrintable(names)) << syscall << nth;
        }
        // Ten is twice the five listed files. Fewer rows could also mean that the pattern no
        // longer fits strace's output and that renames go untested.
        QVERIFY2(row >= 10, "an install moves each of its files twice");
    }
    // Killed just after each rename (held there by strace), then a start: the start runs
    // the recovery when it finds an unfinished install, as the client does; the folder
    // then holds the old set or the new set exactly, and nothing with content lies beside it.
    void killAtEachRename()
    {
        QFETCH(QString, syscall);
        QFETCH(int, nth);
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            QSKIP("strace is not installed");
        Installation inst;
        QVERIFY(inst.create());
        const QString trace = inst.root() + QStringLiteral("/held.trace");
        // Declared after inst, so it is gone before the temporary root is removed.
        QProcess tracer;
        tracer.setProcessEnvironment(inst.environment());
        tracer.setStandardOutputFile(QProcess::nullDevice());
        tracer.setStandardErrorFile(QProcess::nullDevice());
        // Held for ten minutes after the rename: the kill comes long before.
        tracer.start(strace, QStringList{QStringLiteral("-o"), trace, QStringLiteral("-e"), kRenameCalls,
                                         QStringLiteral("-e"),
                                         QStringLiteral("inject=%1:delay_exit=600000000:when=%2").arg(syscall).arg(nth),
                                         QStringLiteral(ORVEX_UPDATER_TIMED), QStringLiteral("--timings"), kTimings,
                                         QStringLiteral("--")}
                                 + inst.installArguments(inst.startClient(0)));
        // The delay is given in microseconds: 600000000 are the 600 s named above.
        QVERIFY(tracer.waitForStarted(5000));
        // strace marks a call it has held with (DELAYED). The line may begin with a pid, which the
        // pattern allows for.
        static const QRegularExpression held(QStringLiteral(R"((?:^|\n)(\d+ +)?rename[^\n]*\(DELAYED\))"));
        // By then the rename has been carried out but the updater has not got its answer, so it
        // has done nothing after it.
        QVERIFY2(waitForText([&] { return QString::fromUtf8(readFile(trace)); }, QStringLiteral("(DELAYED)"), 30000),
                 qPrintable(QString::fromUtf8(readFile(trace))));
        QVERIFY(held.match(QString::fromUtf8(readFile(trace))).hasMatch());
        // strace traces the updater alone here (no -f), so its pid is the tracer's child.
        const QString children = QString::fromUtf8(
            readFile(QStringLiteral("/proc/%1/task/%1/children").arg(tracer.processId()))).trimmed();
        // The kernel lists the children as numbers separated by blanks, and the first is taken.
        // Empty text would give 0, which the next check has to stop: kill() with pid 0 would
        // signal the test's whole process group.
        const pid_t updaterPid = static_cast<pid_t>(children.section(QLatin1Char(' '), 0, 0).toLongLong());
        QVERIFY(updaterPid > 0);
        // strace waits out its delay before it sees the death: it goes too, and the
        // updater, killed in its stop, is reaped by whoever inherits it.
        ::kill(updaterPid, SIGKILL);
        ::kill(static_cast<pid_t>(tracer.processId()), SIGKILL);
        // Collects strace, which is the test's own child; the updater is not, and is waited for by
        // its pid below.
        QVERIFY(tracer.waitForFinished(10000));
        QElapsedTimer gone;
        gone.start();
        // Signal 0 sends nothing and just asks whether the pid exists. A dead process that has not
        // been reaped still does, so the loop waits for the reaping too. Until then the updater
        // could still count as running.
        while (::kill(updaterPid, 0) == 0 && gone.elapsed() < 10000)
            QTest::qWait(20);
        QVERIFY(::kill(updaterPid, 0) != 0);

        // What a start does: an unfinished install is recovered before anything reads the folder.
        const QString work = inst.workFolder() + QLatin1Char('/');
        // Either file alone is enough: an install cut between writing or removing the two leaves
        // just one of them.
        const bool unfinished = QFile::exists(work + QLatin1String(platform::updateJournalFileName()))
                                || QFile::exists(work + QLatin1String(platform::updateBackupManifestFileName()));
        if (unfinished)
            QVERIFY2(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}) == 0,
                     qPrintable(inst.log()));
        const FileSet now = digests(inst.app);
        const bool isOld = now == Installation::expected(inst.oldFiles);
        const bool isNew = now == Installation::expected(inst.newFiles());
        // Which set it is depends on the rename, so both are accepted here. killPoints() fixes the
        // outcome for named points.
        QVERIFY2(isOld || isNew, qPrintable(QStringLiteral("neither set: %1").arg(QStringList(now.keys()).join(u' '))));
        qInfo("%s set after the start (%s)", isNew ? "new" : "old", unfinished ? "recovered" : "nothing to recover");
        // Nothing with content: an empty file (the install lock, left when the kill came
        // after the last rename) holds nothing anyone loses, and the next updater reuses it.
        for (const QString &name : inst.besideAppButStaging()) {
            if (name == QLatin1String("app"))
                continue;
            const QString path = inst.parent + QLatin1Char('/') + name;
            // What remains has to be a real folder, not a link, which might lead somewhere else.
            QVERIFY2(QFileInfo(path).isDir() && !QFileInfo(path).isSymLink(),
                     qPrintable(QStringLiteral("left beside the application folder: %1").arg(name)));
            QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QFileInfo entry(it.next());
                // Nested folders and empty regular files may stay; a link or a file with content
                // may not.
                QVERIFY2(entry.isDir() || (entry.isFile() && !entry.isSymLink() && entry.size() == 0),
                         qPrintable(QStringLiteral("left beside the application folder: %1").arg(entry.filePath())));
            }
        }
    }

    // The restarted new version asks for recovery while its updater, holding the lock,
    // still watches it: every file is in place, so the installation is whole and the
    // client is not kept waiting; the updater at work finishes or undoes it itself.
    void recoveryLeavesACommittedInstallToItsUpdater()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
        // Held while it watches the new version: the files are in place, the lock is taken, and
        // the install is not yet confirmed.
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), QStringLiteral("health"),
                                               QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));

        QElapsedTimer timer;
        timer.start();
        // The timed build again, as the lock is held all along and kTimings sets its recover-lock
        // limit to 3000 ms.
        QCOMPARE(inst.runUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
        QVERIFY(inst.log().contains(QLatin1String("its updater is finishing it")));
        // The recovery reports success but leaves the journal, since the updater at work still
        // needs it.
        QVERIFY(QFile::exists(platformJournal(inst.app)));
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));

        // Cut short there after all, before the new version passed its check: the next
        // recovery undoes it, and says so.
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        // The files were the same as at the first recovery, but now no updater holds the lock.
        // Files in place are then not enough without a passed check, and the old set comes back.
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.besideAppButStaging(), QStringList{QStringLiteral("app")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("rolled-back"));
        QVERIFY(inst.result().value(QStringLiteral("reason")).toString().contains(QLatin1String("health check")));
    }

    // Recovery also runs first in every normal run.
    void normalRunFinishesAnEarlierInstall()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
        // Held after the second of the five files. The program is moved last, so the installed one
        // is still the old one and can be started.
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), QStringLiteral("file 2"),
                                               QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        // The program is still in place, so the client can be started (and hand the
        // same update over again): the cut install is undone first.
        const qint64 client = inst.startClient(0);
        QVERIFY(client > 0);
        // The run undoes the cut install and stops there with 1; it does not go on to install the
        // update in the same run.
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
        // The client started by hand does not count here, as it has arguments. The one restart is
        // the updater's.
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QVERIFY(!QFile::exists(platformJournal(inst.app)));
    }

    // A staged update without a journal is no install under way. The recovery then ends with 0 and
    // starts nothing, so it does no harm to ask for it when nothing was cut.
    void recoveryWithNothingToDo()
    {
        Installation inst;
        QVERIFY(inst.create());
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.restarts(0), QStringList());
    }

    void cutDuringTheRecovery_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("newVersion");
        QTest::addColumn<QString>("kind");
        // Four rows: a recovery that undoes (killed at "file 3") and one that finishes (killed at
        // "checked"), each cut as a kill and as a power cut.
        for (const QString &kind : {QStringLiteral("kill"), QStringLiteral("power")}) {
            QTest::addRow("undoing, %s", qPrintable(kind)) << QStringLiteral("file 3") << false << kind;
            QTest::addRow("finishing, %s", qPrintable(kind)) << QStringLiteral("checked") << true << kind;
        }
    }
    // An install killed at a point, then its recovery cut before each of its own file
    // operations in turn: the next recovery still ends with the set the first would have
    // given.
    void cutDuringTheRecovery()
    {
        QFETCH(QString, point);
        QFETCH(bool, newVersion);
        QFETCH(QString, kind);
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), point, QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        // The state the kill left, with the work folder and the staging folder, as the parent
        // holds all three.
        const Snapshot cut = Snapshot::take(inst.parent);
        const QStringList recover{QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")};
        const QString countFile = inst.root() + QStringLiteral("/count");
        // A complete recovery that just counts its file operations. It uses up the cut install, so
        // each pass below has to restore it first.
        QCOMPARE(inst.runUpdater(recover, {QStringLiteral("--count-file"), countFile}), 0);
        const int operations = readFile(countFile).trimmed().toInt();
        // A count file that could not be read as a number would give 0, and the loop below would
        // pass without testing anything.
        QVERIFY(operations > 3);
        const FileSet expected = Installation::expected(newVersion ? inst.newFiles() : inst.oldFiles);
        for (int at = 1; at <= operations; ++at) {
            const QString what = QStringLiteral("%1 at operation %2").arg(kind).arg(at);
            // Puts back the parent folder alone. The log lies outside it and grows from pass to
            // pass.
            QVERIFY2(cut.restore(inst.parent), qPrintable(what));
            const int code = inst.runUpdater(recover, {QStringLiteral("--cut-at"), QString::number(at),
                                                       QStringLiteral("--cut-kind"), kind});
            // The special exit code proves that the cut took place at this operation; a recovery
            // that ran through would end with 0.
            QVERIFY2(code == (kind == QLatin1String("power") ? 87 : 86),
                     qPrintable(what + QStringLiteral(": exit code ") + QString::number(code)));
            // The second recovery runs uncut and in the product build, on what the cut one left.
            QVERIFY2(inst.runProductUpdater(recover) == 0, qPrintable(what + QLatin1Char('\n') + inst.log()));
            QVERIFY2(digests(inst.app) == expected, qPrintable(what));
            QVERIFY2(inst.besideAppButStaging() == QStringList{QStringLiteral("app")}, qPrintable(what));
        }
        qInfo("%s of the recovery: %d operations cut, each ended as %s",
              kind == QLatin1String("power") ? "power cut" : "kill", operations, newVersion ? "new" : "old");
    }

    void forgedJournals_data()
    {
        QTest::addColumn<QStringList>("plan");
        // Each plan is the part of the journal that names the program, folders and files. The
        // records around it are valid and added by the test.
        QTest::newRow("a path leading outside")
            << QStringList{QStringLiteral("program Orvex"), QStringLiteral("file 0 ../outside/x")};
        QTest::newRow("an absolute path")
            << QStringList{QStringLiteral("program Orvex"), QStringLiteral("file 0 /@ROOT/outside/x")};
        QTest::newRow("a new folder outside")
            << QStringList{QStringLiteral("program Orvex"), QStringLiteral("folder ../outside"),
                           QStringLiteral("file 0 ../outside/x")};
        // Here the program name itself holds a folder, and the file entry agrees with it, so
        // comparing the two would find no difference.
        QTest::newRow("a program name with a folder")
            << QStringList{QStringLiteral("program ../outside/x"), QStringLiteral("file 0 ../outside/x")};
    }
    // A journal whose every record passes its check but whose paths lead outside: it is
    // not acted on, and the recovery changes nothing of the installation or outside.
    void forgedJournals()
    {
        QFETCH(QStringList, plan);
        Installation inst;
        QVERIFY(inst.create());
        const QString outside = inst.root() + QStringLiteral("/outside");
        // The file exists, so that moving, replacing or removing it would show.
        QVERIFY(writeFile(outside + QStringLiteral("/x"), "outside\n"));
        QStringList records{QStringLiteral("orvex-install-journal 2"), QStringLiteral("state applying"),
                            QStringLiteral("app ") + inst.app, QStringLiteral("staging /")};
        // The temporary root begins with a slash itself, so the placeholder's slash is replaced
        // along with it: /@ROOT/outside/x becomes the root followed by /outside/x.
        records += plan.replaceInStrings(QStringLiteral("/@ROOT"), inst.root());
        QByteArray text;
        // Runs one step past the list to add the closing record, which gives the number of records
        // before it: 4 fixed and 2 from the plan end with "end 6".
        for (int i = 0; i <= records.size(); ++i) {
            const QByteArray record = (i < records.size() ? records[i] : QStringLiteral("end %1").arg(i)).toUtf8();
            // A line is the record, a tab and eight hex digits. The checksum is taken over the
            // record's number, a space and the record, so a record moved to another place would no
            // longer pass.
            text += record + '\t'
                + QByteArray::number(crc32c(QByteArray::number(i) + ' ' + record), 16).rightJustified(8, '0') + '\n';
        }
        QVERIFY(writeFile(platformJournal(inst.app), text));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(readFile(outside + QStringLiteral("/x")), QByteArray("outside\n"));
        // The journal is not acted on, but the work folder it lay in is removed, so the next start
        // does not find it again.
        QCOMPARE(inst.besideAppButStaging(), QStringList{QStringLiteral("app")});
    }

    void damagedPlans_data()
    {
        QTest::addColumn<QByteArray>("journal");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("outcome");
        // The second line has no checksum and there is no closing record, so the journal cannot be
        // taken as complete.
        const QByteArray cut("orvex-install-journal 2\tdeadbeef\nstate applying\n");
        QTest::newRow("journal cut, no manifest") << cut << QByteArray() << QStringLiteral("ok");
        // A manifest, even with nothing but its first line, makes the recovery report that it
        // rolled back; without one it reports ok. The files are the same in both cases.
        QTest::newRow("journal cut, manifest cut") << cut << QByteArray("orvex-install-backup 1\n")
                                                   << QStringLiteral("rolled-back");
        QTest::newRow("empty journal, no manifest") << QByteArray("") << QByteArray() << QStringLiteral("ok");
    }
    // Neither the journal nor the manifest can be read, and no install is under way: the
    // recovery still ends, with the old files where they were, and clears the work folder.
    void damagedPlans()
    {
        QFETCH(QByteArray, journal);
        QFETCH(QByteArray, manifest);
        QFETCH(QString, outcome);
        Installation inst;
        QVERIFY(inst.create());
        QVERIFY(writeFile(platformJournal(inst.app), journal));
        // An empty column means that no manifest is written at all, unlike the empty journal,
        // which is written as a file of 0 bytes.
        if (!manifest.isEmpty())
            QVERIFY(writeFile(inst.workFolder() + QStringLiteral("/backup.manifest"), manifest));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        // Plans that cannot be read are removed too. If they stayed, each later start would take
        // the install for unfinished.
        QCOMPARE(inst.besideAppButStaging(), QStringList{QStringLiteral("app")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), outcome);
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
    }

    void damagedJournalEndsWhole_data()
    {
        QTest::addColumn<bool>("flips");
        QTest::newRow("cut to every shorter length") << false;
        QTest::newRow("every single bit flipped") << true;
    }
    // The journal of an install killed after 3 of its files, damaged at every position:
    // cut to every shorter length and with every single bit flipped. Each recovery ends
    // with exactly the old or the new set, nothing of the updater's left beside it and
    // nothing outside changed. Thousands of recoveries: in memory where there is a
    // tmpfs, as what is judged is the recovery's reading, not the disk.
    void damagedJournalEndsWhole()
    {
        QFETCH(bool, flips);
        // An empty base makes the constructor fall back to the system's temporary folder.
        Installation inst(QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QString());
        QVERIFY(inst.create());
        const QString outside = inst.root() + QStringLiteral("/outside");
        QVERIFY(writeFile(outside + QStringLiteral("/x"), "outside\n"));
        // Has the same relative path as a listed file, so a move made below the wrong folder could
        // hit it.
        QVERIFY(writeFile(outside + QStringLiteral("/lib/libcore.so"), "outside lib\n"));
        const FileSet outsideBefore = digests(outside);
        const QString hold = inst.dataHome + QStringLiteral("/held");
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), QStringLiteral("file 3"),
                                               QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        const Snapshot cut = Snapshot::take(inst.parent);
        const QByteArray journal = readFile(platformJournal(inst.app));
        // The number of variants follows from the size, so an unread journal would leave the loops
        // empty and the test would pass for nothing.
        QVERIFY(journal.size() > 100);

        QList<QByteArray> variants;
        QStringList names;
        // The lengths run from 0 to one byte short of the whole, so the undamaged journal is not
        // among them. The flag picks one of the two loops.
        for (int length = 0; !flips && length < journal.size(); ++length) {
            variants << journal.left(length);
            names << QStringLiteral("cut to %1 bytes").arg(length);
        }
        for (int bit = 0; flips && bit < journal.size() * 8; ++bit) {
            QByteArray flipped = journal;
            // Bit 19, for example, is bit 3 of byte 2, and its mask is 8. A journal of 300 bytes
            // gives 2400 variants.
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            variants << flipped;
            names << QStringLiteral("bit %1 flipped").arg(bit);
        }
        const FileSet oldSet = Installation::expected(inst.oldFiles);
        const FileSet newSet = Installation::expected(inst.newFiles());
        int oldOutcomes = 0, newOutcomes = 0;
        for (int i = 0; i < variants.size(); ++i) {
            const QString &what = names[i];
            // The restore comes first, as it also brings back the undamaged journal, which the
            // next line then overwrites.
            QVERIFY2(cut.restore(inst.parent), qPrintable(what));
            QVERIFY(writeFile(platformJournal(inst.app), variants[i]));
            const int code = inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")});
            QVERIFY2(code == 0, qPrintable(what + QStringLiteral(": exit code ") + QString::number(code)));
            const FileSet after = digests(inst.app);
            // Damage may change which way the recovery goes, so both sets are accepted, but a
            // mixture of them is not.
            QVERIFY2(after == oldSet || after == newSet, qPrintable(what));
            (after == oldSet ? oldOutcomes : newOutcomes) += 1;
            QVERIFY2(inst.besideAppButStaging() == QStringList{QStringLiteral("app")}, qPrintable(what));
            // Checked in each pass, as a damaged path is the way the recovery could be led out of
            // the installation.
            QVERIFY2(digests(outside) == outsideBefore, qPrintable(what));
        }
        qInfo("journal of %d bytes: %d %s, %d old, %d new, 0 other", int(journal.size()), int(variants.size()),
              flips ? "bit flips" : "truncations", oldOutcomes, newOutcomes);
    }

    void linksSwappedAfterTheChecks_data()
    {
        // The point the updater is held at while the swap is made (none: made before it
        // starts), and the swap.
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("swap");
        // No point: the second name is there before the updater starts, so its first look has to
        // find it.
        QTest::newRow("staged file is a hard link") << QString() << QStringLiteral("staged hard link");
        QTest::newRow("staged file swapped for a link before pre-flight")
            << QStringLiteral("validated") << QStringLiteral("staged link");
        QTest::newRow("staged file swapped for a link after pre-flight")
            << QStringLiteral("preflight") << QStringLiteral("staged link");
        QTest::newRow("staged file swapped for a hard link after pre-flight")
            << QStringLiteral("preflight") << QStringLiteral("staged hard link");
        QTest::newRow("staging subfolder swapped for a link")
            << QStringLiteral("validated") << QStringLiteral("staging folder link");
        // The one row that changes the installation and not the staging folder; the test compares
        // less of the result for it.
        QTest::newRow("application subfolder swapped for a link after pre-flight")
            << QStringLiteral("preflight") << QStringLiteral("application folder link");
    }
    // A link or a second name put where the updater has already looked: it refuses or
    // rolls back, and nothing outside the installation changes, neither content nor mode.
    void linksSwappedAfterTheChecks()
    {
        QFETCH(QString, point);
        QFETCH(QString, swap);
        Installation inst;
        QVERIFY(inst.create());
        const QString outside = inst.root() + QStringLiteral("/outside");
        const QString victim = outside + QStringLiteral("/victim");
        // Content and mode are both watched: the updater gives new files the permissions of the
        // old ones, and through a link that change would reach this file.
        QVERIFY(writeFile(victim, "private\n"));
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
        // These two are what a followed folder link would lead to: outside/lib in place of the
        // application's lib, and outside/new in place of plugins/new.
        QVERIFY(writeFile(outside + QStringLiteral("/lib/libcore.so"), "outside lib\n"));
        QVERIFY(writeFile(outside + QStringLiteral("/new/c.dll"), "outside c\n"));
        // Used before the start or while the updater is held. It returns false when a step fails,
        // so a swap that did not happen cannot pass for a refusal.
        const auto doSwap = [&] {
            const QByteArray staged = QFile::encodeName(inst.staging + QStringLiteral("/lib/libcore.so"));
            if (swap == QLatin1String("staged hard link") || swap == QLatin1String("staged link")) {
                // The name has to be free, as link() and symlink() both fail on one that exists.
                QFile::remove(QFile::decodeName(staged));
                // A symbolic link points at the victim and can be recognised by its type. A hard
                // link is a regular file with a second name, and a change through it is a change
                // to the victim.
                return swap == QLatin1String("staged link")
                    ? ::symlink(QFile::encodeName(victim).constData(), staged.constData()) == 0
                    : ::link(QFile::encodeName(victim).constData(), staged.constData()) == 0;
            }
            if (swap == QLatin1String("staging folder link")) {
                const QString folder = inst.staging + QStringLiteral("/plugins/new");
                return QDir(folder).removeRecursively()
                    && ::symlink(QFile::encodeName(outside + QStringLiteral("/new")).constData(),
                                 QFile::encodeName(folder).constData())
                    == 0;
            }
            const QString folder = inst.app + QStringLiteral("/lib");
            // The real folder is moved out of the way into "outside", so the swap changes that
            // folder as well. Its digests are therefore taken after the swap in both branches.
            return QFile::rename(folder, outside + QStringLiteral("/moved lib"))
                && ::symlink(QFile::encodeName(outside + QStringLiteral("/lib")).constData(),
                             QFile::encodeName(folder).constData())
                == 0;
        };
        int code = -1;
        FileSet outsideBefore;
        if (point.isEmpty()) {
            QVERIFY(doSwap());
            outsideBefore = digestsAndModes(outside);
            code = inst.runUpdater(inst.installArguments(inst.startClient(0)));
        } else {
            const QString hold = inst.dataHome + QStringLiteral("/held");
            const QString release = inst.dataHome + QStringLiteral("/release");
            // The updater waits at the point until the release file appears, so the swap falls
            // between its check and its use of the file.
            QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                                  {QStringLiteral("--hold-at"), point, QStringLiteral("--hold-file"),
                                                   hold, QStringLiteral("--release-file"), release});
            QVERIFY(waitForFile(hold, 20000));
            QVERIFY(doSwap());
            outsideBefore = digestsAndModes(outside);
            QVERIFY(writeFile(release, "go\n"));
            QVERIFY(updater->waitForFinished(30000));
            // A crash counts as -1, so it cannot be mistaken for the orderly refusal or rollback
            // that ends with 1.
            code = updater->exitStatus() == QProcess::NormalExit ? updater->exitCode() : -1;
        }
        QVERIFY2(code == 1, qPrintable(inst.log()));
        QCOMPARE(digestsAndModes(outside), outsideBefore);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        const QString outcome = inst.result().value(QStringLiteral("outcome")).toString();
        // Whether it refuses or rolls back depends on how far it had come when it noticed; both
        // leave the old version.
        QVERIFY2(outcome == QLatin1String("refused") || outcome == QLatin1String("rolled-back"), qPrintable(outcome));
        // With that swap the application's lib is a link made by the test, and digests() does not
        // enter it, so the folder cannot match the old set whatever the updater does.
        if (swap != QLatin1String("application folder link")) {
            QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
            QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        }
        QVERIFY(!QFile::exists(inst.workFolder()));
    }

    // A lock file that is a link to a file that does not exist: no file is made there,
    // nothing is installed.
    void lockFileThatIsALinkIsNotFollowed()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString target = inst.root() + QStringLiteral("/outside/made-by-the-updater");
        // The folder has to exist. Otherwise an open through the link would fail for want of a
        // folder, and the test would pass even if the link were followed.
        QVERIFY(QDir().mkpath(inst.root() + QStringLiteral("/outside")));
        QVERIFY(QDir().mkpath(inst.workFolder()));
        // The link is dangling: a plain open that creates the file would follow it and make the
        // target.
        QCOMPARE(::symlink(QFile::encodeName(target).constData(),
                           QFile::encodeName(inst.workFolder() + QStringLiteral("/lock")).constData()),
                 0);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QVERIFY(!QFileInfo::exists(target));
        // Without the lock nothing may be changed, so the whole install is given up.
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.result().value(QStringLiteral("reason")).toString(), QStringLiteral("cannot lock the work folder"));
    }

    void cutAtEveryOperation_data()
    {
        QTest::addColumn<QString>("kind");
        // The process ends; what it wrote stays in the page cache.
        QTest::newRow("kill") << QStringLiteral("kill");
        // Every file and folder goes back to what it was at its last flush.
        QTest::newRow("power cut") << QStringLiteral("power");
    }
    // Cut before each file operation of an install in turn (counted in a run of its own),
    // then the recovery: exactly the old or the new set, nothing of the updater's left.
    void cutAtEveryOperation()
    {
        QFETCH(QString, kind);
        // Comes after kTimings on the command line and shortens the health check from 1200 to 200
        // ms, because the test makes one install for each operation.
        const QStringList timings{QStringLiteral("--timings"), QStringLiteral("health=200")};
        int operations = 0;
        {
            Installation inst;
            QVERIFY(inst.create());
            const QString countFile = inst.root() + QStringLiteral("/count");
            // The counting run is a complete install. Its number of operations is the range of the
            // cuts below.
            QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0)),
                                     timings + QStringList{QStringLiteral("--count-file"), countFile}),
                     0);
            QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
            operations = readFile(countFile).trimmed().toInt();
            // A count of 0 from an unreadable file would skip the loop and let the test pass
            // untried.
            QVERIFY(operations > 20);
        }
        int oldOutcomes = 0, newOutcomes = 0;
        for (int at = 1; at <= operations; ++at) {
            const QString what = QStringLiteral("%1 at operation %2").arg(kind).arg(at);
            // A new installation for each pass. The one before has been destroyed by then, with
            // the programs it left running.
            Installation inst;
            QVERIFY(inst.create());
            const int code = inst.runUpdater(inst.installArguments(inst.startClient(0)),
                                             timings + QStringList{QStringLiteral("--cut-at"), QString::number(at),
                                                                   QStringLiteral("--cut-kind"), kind});
            // The code shows that the cut was reached; an install that ended by itself would give
            // 0 or 1 and would prove nothing about this operation.
            QVERIFY2(code == (kind == QLatin1String("power") ? 87 : 86),
                     qPrintable(what + QStringLiteral(": exit code ") + QString::number(code)));
            const int recovered
                = inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")});
            // Has to be 0 even where the cut came before a journal existed, as there is then
            // nothing to recover.
            QVERIFY2(recovered == 0, qPrintable(what + QLatin1Char('\n') + inst.log()));
            const FileSet after = digests(inst.app);
            const bool isOld = after == Installation::expected(inst.oldFiles);
            const bool isNew = after == Installation::expected(inst.newFiles());
            // The old set is expected for early cuts and the new one for late ones, but the
            // turning point is not fixed here.
            QVERIFY2(isOld || isNew, qPrintable(what + QLatin1Char('\n') + inst.log()));
            (isOld ? oldOutcomes : newOutcomes) += 1;
            QVERIFY2(inst.besideAppButStaging() == QStringList{QStringLiteral("app")},
                     qPrintable(what + QLatin1Char(' ') + inst.besideApp().join(QLatin1Char(','))));
            // The program stays a program.
            QVERIFY2(QFileInfo(inst.app + QStringLiteral("/Orvex")).isExecutable(), qPrintable(what));
        }
        qInfo("%s of the install: %d operations cut, %d old, %d new, 0 other",
              kind == QLatin1String("power") ? "power cut" : "kill", operations, oldOutcomes, newOutcomes);
    }

    // The log keeps to about 1 MiB: a full log becomes updater.log.old.
    void logIsCappedWithOneOldFile()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString log = inst.dataFolder + QStringLiteral("/updater.log");
        // 1048576 bytes are exactly 1 MiB, so this size already counts as full.
        const QByteArray full(1048576, 'x');
        QVERIFY(writeFile(log, full));
        // An older file under that name is replaced by the full log; no second old file is kept.
        QVERIFY(writeFile(log + QStringLiteral(".old"), "older"));
        // A single argument is refused at once, which is the shortest way to have a line written
        // to the log.
        QCOMPARE(inst.runProductUpdater({QStringLiteral("1")}), 2);
        QCOMPARE(readFile(log + QStringLiteral(".old")), full);
        QVERIFY(inst.log().startsWith(QLatin1Char('[')));
        QVERIFY(inst.log().contains(QLatin1String("[updater] command line refused")));
        // The new log holds just the lines of this run, which shows that the full one was moved
        // and not copied.
        QVERIFY(inst.log().size() < 1000);
    }

    // A client that does not end is ended at the limit (shortened here to 4 s).
    void clientThatDoesNotEndIsTerminated()
    {
        Installation inst;
        QVERIFY(inst.create());
        // The client would run for 40 s, ten times the limit of 4000 ms in kTimings.
        const qint64 client = inst.startClient(40000);
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 0);
        // The client is the test's own child, so its end has to be collected here before its exit
        // status can be read.
        QVERIFY(inst.client()->waitForFinished(2000));
        // Ended by a signal and not by its own return. The install goes on after that and
        // succeeds.
        QCOMPARE(inst.client()->exitStatus(), QProcess::CrashExit);
        QVERIFY(inst.log().contains(QStringLiteral("still running after 4000 ms: terminated")));
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
    }

    // A pid that another program has now is neither waited for nor ended.
    void unrelatedProcessIsNotWaitedForNorKilled()
    {
        Installation inst;
        QVERIFY(inst.create());
        QProcess sleeper;
        // A program that is running but does not come from the application folder, as when the
        // client has ended and its pid was given to another.
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        // The install succeeds at once, since the client counts as gone.
        QCOMPARE(inst.runUpdater(inst.installArguments(sleeper.processId())), 0);
        QVERIFY(inst.log().contains(QLatin1String("neither waited for nor ended")));
        // Still running after the install, although it would have outlived the client limit of
        // 4000 ms.
        QCOMPARE(sleeper.state(), QProcess::Running);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        sleeper.kill();
        sleeper.waitForFinished();
    }

    // Two updaters at once: the second changes nothing and leaves.
    void secondUpdaterLeavesWithoutChanges()
    {
        Installation inst;
        QVERIFY(inst.create());
        // The client runs for 2.5 s, less than the limit of 4 s. For that time the first updater
        // holds the lock and waits.
        const QStringList arguments = inst.installArguments(inst.startClient(2500));
        QProcess *first = inst.startUpdater(arguments);
        // Waits until the first updater has the lock; otherwise the second one might get it and
        // the roles would be reversed.
        QVERIFY(waitForText([&] { return inst.log(); }, QStringLiteral("lock: ok"), 10000));
        // Exit code 3 is kept for this case, so the caller can tell it from a refused update.
        QCOMPARE(inst.runUpdater(arguments), 3);
        QVERIFY(inst.log().contains(QLatin1String("another updater is at work")));
        // The first updater is still waiting for the client, so no file has been moved, and the
        // second must not have moved one either.
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QVERIFY(first->waitForFinished(20000));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        // Exactly one start: the second updater did not bring up a program of its own when it
        // left.
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
    }

private:
    // The journal in the work folder beside the application, the same folder that
    // Installation::workFolder() gives.
    static QString platformJournal(const QString &app) { return app + QStringLiteral(".update/journal"); }
};

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
