#include "tests/support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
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
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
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
    Installation()
    {
        parent = m_root.path() + QStringLiteral("/Quillon 客户端");
        app = parent + QStringLiteral("/app");
        staging = parent + QStringLiteral("/.velmora_ota_staging");
        dataHome = m_root.path() + QStringLiteral("/data");
        dataFolder = dataHome + QStringLiteral("/Halvenor/VelmoraOrvex");
        recordFile = m_root.path() + QStringLiteral("/record.txt");
        oldFiles = {
            {QStringLiteral("Orvex"), standin("v=old exit=0 sleep=30000")},
            {QStringLiteral("lib/libcore.so"), QByteArray(20000, 'a')},
            {QStringLiteral("files/web-ui-url.txt"), "http://127.0.0.1/\n"},
            {QStringLiteral("plugins/a/b.dll"), QByteArray(5000, 'b')},
            {QStringLiteral("资源/说明 文本.txt"), "旧\n"},
        };
        staged = {
            {QStringLiteral("lib/libcore.so"), QByteArray(30000, 'A')},
            {QStringLiteral("资源/说明 文本.txt"), "新\n"},
            {QStringLiteral("plugins/new/c.dll"), QByteArray(7000, 'c')},
            {QStringLiteral("extra.dat"), "extra\n"},
            {QStringLiteral("Orvex"), standin("v=new exit=0 sleep=30000")},
        };
        listOrder = QStringList{QStringLiteral("Orvex"), QStringLiteral("lib/libcore.so"),
                                QStringLiteral("资源/说明 文本.txt"), QStringLiteral("plugins/new/c.dll"),
                                QStringLiteral("extra.dat")};
    }

    ~Installation()
    {
        for (qint64 pid : startedPids())
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (QProcess *process : std::as_const(m_processes)) {
            process->kill();
            process->waitForFinished(5000);
            delete process;
        }
    }

    bool create()
    {
        if (!m_root.isValid())
            return false;
        for (auto it = oldFiles.cbegin(); it != oldFiles.cend(); ++it) {
            if (!writeFile(app + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        QFile::setPermissions(app + QStringLiteral("/Orvex"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                   | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                                   | QFileDevice::ExeGroup);
        return stage();
    }

    // Writes the staged files and a list naming listOrder (or the given raw list).
    bool stage(const QByteArray &rawList = QByteArray())
    {
        for (auto it = staged.cbegin(); it != staged.cend(); ++it) {
            if (!writeFile(staging + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        QFile::setPermissions(staging + QStringLiteral("/Orvex"), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                       | QFileDevice::ExeOwner);
        QByteArray list = rawList;
        if (list.isEmpty()) {
            for (const QString &path : std::as_const(listOrder))
                list += path.toUtf8() + '\n';
        }
        return writeFile(listFile(), list);
    }

    QString listFile() const { return staging + QStringLiteral("/ota_delta.txt"); }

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
            QString folder = it.key();
            while (folder.contains(QLatin1Char('/'))) {
                folder = folder.left(folder.lastIndexOf(QLatin1Char('/')));
                set.insert(folder + QLatin1Char('/'), QByteArray());
            }
        }
        return set;
    }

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
        client->start(app + QStringLiteral("/Orvex"), {QStringLiteral("--sleep-ms"), QString::number(sleepMs)});
        if (!client->waitForStarted(5000))
            return 0;
        m_client = client;
        return client->processId();
    }
    QProcess *client() const { return m_client; }

    QStringList installArguments(qint64 pid) const
    {
        return {QString::number(pid), staging, app, QStringLiteral("Orvex"), listFile()};
    }

    // The updater's test entry point, started and left running.
    QProcess *startUpdater(const QStringList &arguments, const QStringList &testOptions = {})
    {
        QProcess *updater = track(new QProcess);
        updater->setProcessEnvironment(environment());
        updater->setStandardOutputFile(QProcess::nullDevice());
        updater->setStandardErrorFile(m_root.path() + QStringLiteral("/updater.err"), QIODevice::Append);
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
    int runProductUpdater(const QStringList &arguments) { return run(QStringLiteral(ORVEX_UPDATER), arguments); }

    // "<version> <arguments given>" of each start of a stand-in, in order.
    QStringList starts() const
    {
        QStringList list;
        for (const QByteArray &line : readFile(recordFile).split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 4)
                list << QString::fromUtf8(parts[1] + ' ' + parts[3]);
        }
        return list;
    }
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
                if (start.endsWith(QLatin1String(" 0")))
                    list << start.section(QLatin1Char(' '), 0, 0);
            }
            if (list.size() >= expected || timer.elapsed() > 5000)
                return list;
            QTest::qWait(20);
        }
    }

    QString log() const { return QString::fromUtf8(readFile(dataFolder + QStringLiteral("/updater.log"))); }
    QJsonObject result() const
    {
        return QJsonDocument::fromJson(readFile(dataFolder + QStringLiteral("/updater_result.json"))).object();
    }
    // What lies beside the application folder.
    QStringList besideApp() const
    {
        return QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QString parent, app, staging, dataHome, dataFolder, recordFile;
    FileSet oldFiles, staged;
    QStringList listOrder;

private:
    QProcess *track(QProcess *process)
    {
        m_processes << process;
        return process;
    }

    QTemporaryDir m_root;
    QList<QProcess *> m_processes;
    QProcess *m_client = nullptr;
};

bool waitForFile(const QString &path, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!QFile::exists(path) && timer.elapsed() < ms)
        QTest::qWait(20);
    return QFile::exists(path);
}

bool waitForText(const std::function<QString()> &read, const QString &text, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!read().contains(text) && timer.elapsed() < ms)
        QTest::qWait(20);
    return read().contains(text);
}

bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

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
        const qint64 client = inst.startClient(300);
        QVERIFY(client > 0);
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
        QCOMPARE(inst.result().value(QStringLiteral("reason")).toString(), QString());
        QCOMPARE(inst.result().value(QStringLiteral("files")).toInt(), 5);
        const QString log = inst.log();
        for (const char *step : {"validate: ok", "lock: ok", "wait: ok", "preflight: ok", "journal: ok", "apply: ok",
                                 "commit: ok", "restart: ok", "health: ok", "clean up: ok", "outcome: ok"})
            QVERIFY2(log.contains(QLatin1String(step)), step);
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
        QCOMPARE(::chmod(QFile::encodeName(inst.staging + QStringLiteral("/Orvex")).constData(), 0644), 0);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 0);
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
        struct stat st;
        QCOMPARE(::stat(program.constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0750));
    }

    // The version gate's exit (code 0) within the first seconds is no failure.
    void newVersionEndingWithCodeZeroStays()
    {
        Installation inst;
        inst.staged[QStringLiteral("Orvex")] = standin("v=new exit=0 sleep=0");
        QVERIFY(inst.create());
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("ok"));
    }

    // A broken release: the new program exits with 1 at once.
    void badReleaseIsRolledBack()
    {
        Installation inst;
        inst.staged[QStringLiteral("Orvex")] = standin("v=new exit=1 sleep=0");
        QVERIFY(inst.create());
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
        QCOMPARE(inst.restarts(2), (QStringList{QStringLiteral("new"), QStringLiteral("old")}));
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("rolled-back"));
        QVERIFY(inst.result().value(QStringLiteral("reason")).toString().contains(QLatin1String("code 1")));
        QVERIFY(inst.log().contains(QLatin1String("health: FAILED err=1")));
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("reason");
        const QString unsafe = QStringLiteral("not a safe relative path");
        QTest::newRow("empty entry") << QByteArray("lib/libcore.so\n\nextra.dat\n") << unsafe;
        QTest::newRow("absolute") << QByteArray("/etc/passwd\n") << unsafe;
        QTest::newRow("drive letter") << QByteArray("C:/Windows/x.dll\n") << unsafe;
        QTest::newRow("drive relative") << QByteArray("C:x.dll\n") << unsafe;
        QTest::newRow("UNC") << QByteArray("\\\\server\\share\\x.dll\n") << unsafe;
        QTest::newRow("UNC with slashes") << QByteArray("//server/share/x.dll\n") << unsafe;
        QTest::newRow("colon") << QByteArray("extra.dat:stream\n") << unsafe;
        QTest::newRow("NUL") << QByteArray("extra\0.dat\n", 11) << unsafe;
        QTest::newRow("control character") << QByteArray("extra\t.dat\n") << unsafe;
        QTest::newRow("dot segment") << QByteArray("lib/./libcore.so\n") << unsafe;
        QTest::newRow("parent segment") << QByteArray("lib/../../x\n") << unsafe;
        QTest::newRow("segment ending in a dot") << QByteArray("lib./libcore.so\n") << unsafe;
        QTest::newRow("segment ending in a space") << QByteArray("extra.dat \n") << unsafe;
        QTest::newRow("reserved CON") << QByteArray("CON\n") << unsafe;
        QTest::newRow("reserved nul.txt") << QByteArray("files/nul.txt\n") << unsafe;
        QTest::newRow("reserved COM1") << QByteArray("com1.dll\n") << unsafe;
        QTest::newRow("reserved LPT9") << QByteArray("LPT9\n") << unsafe;
        QTest::newRow("duplicate") << QByteArray("extra.dat\nlib/libcore.so\nextra.dat\n")
                                   << QStringLiteral("repeats an earlier entry");
        QTest::newRow("invalid UTF-8") << QByteArray("extra.dat\nlib/\xff\xfe.so\n")
                                       << QStringLiteral("not valid UTF-8");
        QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xae\xc0\xae/x\n") << QStringLiteral("not valid UTF-8");
        QTest::newRow("empty list") << QByteArray("\n") << unsafe;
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
        if (QByteArray(QTest::currentDataTag()) == "staged entry is a folder"
            || QByteArray(QTest::currentDataTag()) == "installed entry is a folder")
            QVERIFY(writeFile(inst.staging + QStringLiteral("/plugins/a"), "x"));
        QVERIFY(inst.stage(list));
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.besideApp(), (QStringList{QStringLiteral(".velmora_ota_staging"), QStringLiteral("app")}));
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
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
        QVERIFY(QDir(inst.staging).removeRecursively());
        QVERIFY(QDir().mkpath(inst.staging));
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                        QStringLiteral("tmpfs"), inst.staging})
            != 0)
            QSKIP("cannot mount a tmpfs here");
        struct Unmount
        {
            QString path;
            ~Unmount() { QProcess::execute(QStringLiteral("umount"), {path}); }
        } unmount{inst.staging};
        QVERIFY(inst.stage());
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runUpdater(inst.installArguments(inst.startClient(0))), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(), QStringLiteral("refused"));
        QVERIFY(inst.result().value(QStringLiteral("reason")).toString().contains(QLatin1String("not on the volume")));
    }

    // An application folder that cannot be changed is found out before the first move.
    void refusesReadOnlyApplicationFolder()
    {
        if (!isRoot())
            QSKIP("chattr +i needs root");
        Installation inst;
        QVERIFY(inst.create());
        if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), inst.app}) != 0)
            QSKIP("chattr +i cannot be set on this file system");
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
        QVERIFY(inst.log().contains(QLatin1String("preflight: FAILED")));
    }

    void badCommandLines_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no arguments") << QStringList();
        QTest::newRow("four arguments") << QStringList{QStringLiteral("1"), QStringLiteral("/a"), QStringLiteral("/b"),
                                                       QStringLiteral("Orvex")};
        QTest::newRow("six arguments") << QStringList{QStringLiteral("1"), QStringLiteral("/a"), QStringLiteral("/b"),
                                                      QStringLiteral("Orvex"), QStringLiteral("/c"), QStringLiteral("x")};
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
        QTest::newRow("program name with a backslash") << QStringList{QStringLiteral("1"), QStringLiteral("@STAGING"),
                                                                      QStringLiteral("@APP"), QStringLiteral("..\\Orvex"),
                                                                      QStringLiteral("@LIST")};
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
        arguments.replaceInStrings(QStringLiteral("@STAGING"), inst.staging);
        arguments.replaceInStrings(QStringLiteral("@APP"), inst.app);
        arguments.replaceInStrings(QStringLiteral("@LIST"), inst.listFile());
        const FileSet stagedBefore = digests(inst.staging);
        QCOMPARE(inst.runProductUpdater(arguments), 2);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(digests(inst.staging), stagedBefore);
        QCOMPARE(inst.besideApp(), (QStringList{QStringLiteral(".velmora_ota_staging"), QStringLiteral("app")}));
        QCOMPARE(inst.restarts(0), QStringList());
        QVERIFY(inst.log().contains(QLatin1String("[updater] command line refused")));
        QVERIFY(!QFile::exists(inst.dataFolder + QStringLiteral("/updater_result.json")));
    }

    void killPoints_data()
    {
        // List order: Orvex, lib/libcore.so, 资源/说明 文本.txt, plugins/new/c.dll, extra.dat;
        // moved with the program last, so file 1 is lib/libcore.so and file 5 is Orvex.
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("newVersion");
        QTest::newRow("after the journal") << QStringLiteral("journal") << false;
        QTest::newRow("after the first file") << QStringLiteral("file 1") << false;
        QTest::newRow("after the middle file") << QStringLiteral("file 3") << false;
        QTest::newRow("after the last but one file") << QStringLiteral("file 4") << false;
        QTest::newRow("between the moves of one file") << QStringLiteral("between 2") << false;
        QTest::newRow("between the moves of the program") << QStringLiteral("between 5") << false;
        QTest::newRow("after the last file") << QStringLiteral("file 5") << false;
        QTest::newRow("after the commit mark") << QStringLiteral("commit") << true;
    }
    // Killed with SIGKILL at each point, then the recovery form: the folder holds the
    // old set or the new set exactly, and nothing of the install is left beside it.
    void killPoints()
    {
        QFETCH(QString, point);
        QFETCH(bool, newVersion);
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), point, QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        QCOMPARE(updater->exitStatus(), QProcess::CrashExit);
        QVERIFY(QFile::exists(platformJournal(inst.app)));

        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(newVersion ? inst.newFiles() : inst.oldFiles));
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
        // The recovery form starts nothing: the client that asked goes on by itself.
        QCOMPARE(inst.restarts(0), QStringList());
        QCOMPARE(inst.result().value(QStringLiteral("outcome")).toString(),
                 newVersion ? QStringLiteral("ok") : QStringLiteral("rolled-back"));
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
    }

    // The restarted new version asks for recovery while its updater, holding the lock,
    // still watches it: the install is committed, so the installation is whole and the
    // client is not kept waiting; the updater at work removes the journal itself.
    void recoveryLeavesACommittedInstallToItsUpdater()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
        QProcess *updater = inst.startUpdater(inst.installArguments(inst.startClient(0)),
                                              {QStringLiteral("--hold-at"), QStringLiteral("commit"),
                                               QStringLiteral("--hold-file"), hold});
        QVERIFY(waitForFile(hold, 20000));

        QCOMPARE(inst.runUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
        QVERIFY(QFile::exists(platformJournal(inst.app)));
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));

        // Cut short there after all: the next recovery finishes it.
        ::kill(static_cast<pid_t>(updater->processId()), SIGKILL);
        QVERIFY(updater->waitForFinished(5000));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        QCOMPARE(inst.besideApp(), QStringList{QStringLiteral("app")});
    }

    // Recovery also runs first in every normal run.
    void normalRunFinishesAnEarlierInstall()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString hold = inst.dataHome + QStringLiteral("/held");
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
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QVERIFY(inst.log().contains(QLatin1String("recover: ok")));
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("old")});
        QVERIFY(!QFile::exists(platformJournal(inst.app)));
    }

    void recoveryWithNothingToDo()
    {
        Installation inst;
        QVERIFY(inst.create());
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QCOMPARE(inst.restarts(0), QStringList());
    }

    // A journal that is not whole cannot say what to undo: nothing is touched and the
    // recovery says the installation is not known to be whole.
    void unreadableJournalIsLeftAlone()
    {
        Installation inst;
        QVERIFY(inst.create());
        QVERIFY(writeFile(platformJournal(inst.app), "orvex-install-journal 1\nstate applying\n"));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("--recover"), inst.app, QStringLiteral("Orvex")}), 1);
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QVERIFY(QFile::exists(platformJournal(inst.app)));
        QVERIFY(inst.log().contains(QLatin1String("recover: FAILED")));
    }

    // The log keeps to about 1 MiB: a full log becomes updater.log.old.
    void logIsCappedWithOneOldFile()
    {
        Installation inst;
        QVERIFY(inst.create());
        const QString log = inst.dataFolder + QStringLiteral("/updater.log");
        const QByteArray full(1048576, 'x');
        QVERIFY(writeFile(log, full));
        QVERIFY(writeFile(log + QStringLiteral(".old"), "older"));
        QCOMPARE(inst.runProductUpdater({QStringLiteral("1")}), 2);
        QCOMPARE(readFile(log + QStringLiteral(".old")), full);
        QVERIFY(inst.log().startsWith(QLatin1Char('[')));
        QVERIFY(inst.log().contains(QLatin1String("[updater] command line refused")));
        QVERIFY(inst.log().size() < 1000);
    }

    // A client that does not end is ended at the limit (shortened here to 4 s).
    void clientThatDoesNotEndIsTerminated()
    {
        Installation inst;
        QVERIFY(inst.create());
        const qint64 client = inst.startClient(40000);
        QCOMPARE(inst.runUpdater(inst.installArguments(client)), 0);
        QVERIFY(inst.client()->waitForFinished(2000));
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
        sleeper.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(sleeper.waitForStarted());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(inst.runUpdater(inst.installArguments(sleeper.processId())), 0);
        QVERIFY(inst.log().contains(QLatin1String("neither waited for nor ended")));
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
        const QStringList arguments = inst.installArguments(inst.startClient(2500));
        QProcess *first = inst.startUpdater(arguments);
        QVERIFY(waitForText([&] { return inst.log(); }, QStringLiteral("lock: ok"), 10000));
        QCOMPARE(inst.runUpdater(arguments), 3);
        QVERIFY(inst.log().contains(QLatin1String("another updater is at work")));
        QCOMPARE(digests(inst.app), Installation::expected(inst.oldFiles));
        QVERIFY(first->waitForFinished(20000));
        QCOMPARE(first->exitCode(), 0);
        QCOMPARE(digests(inst.app), Installation::expected(inst.newFiles()));
        QCOMPARE(inst.restarts(1), QStringList{QStringLiteral("new")});
    }

private:
    static QString platformJournal(const QString &app) { return app + QStringLiteral(".update/journal"); }
};

QTEST_GUILESS_MAIN(TestUpdater)
#include "tst_updater.moc"
