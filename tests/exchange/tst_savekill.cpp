// A save over an existing file in a process that is killed (SIGKILL) at random
// moments, once held between the flush and the replacement: the target always holds
// the old content or the new, whole. What the killed saves leave beside the target is
// removed when the next bridge is made, unless its client still runs.

#include "bridge/ShellBridge.h"
#include "core/ShellLog.h"
#include "exchange/OpenSaveList.h"
#include "tests/exchange/SaveHostContent.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestDesktop.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/support/TestProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <memory>

#include <signal.h>

namespace {

constexpr int kChunks = 16;
constexpr int kChunkKiB = 1024;
constexpr int kSize = kChunks * kChunkKiB * 1024;
constexpr int kRandomKills = 20;

// syscall numbers of rename, renameat and renameat2 on x86-64
bool inRename(qint64 pid)
{
    const QByteArray call = readFile(QStringLiteral("/proc/%1/syscall").arg(pid)).split(' ').value(0);
    return call == "82" || call == "264" || call == "316";
}

} // namespace

class TestSaveKill : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        setOrvexAppNames();
        m_home = std::make_unique<TestHome>();
        QVERIFY(m_home->isValid());
        m_home->makeAppDataFolder();
        m_desktopFolder = std::make_unique<TestDesktop>(m_home->path() + QStringLiteral("/user"));
        m_desktop = m_desktopFolder->path();
        QVERIFY(QDir().mkpath(m_desktop));
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), m_desktop);
        m_old = oldSaveContent(kSize);
        m_new = newSaveContent(kSize);
    }
    void cleanupTestCase()
    {
        m_desktopFolder.reset();
        m_home.reset();
    }

    void killedSaveLeavesOldOrNew()
    {
        const QString target = m_desktop + QStringLiteral("/标书.docx");
        QVERIFY(writeFile(target, m_old));

        // Unkilled, to know how long a save takes here, in the same conditions as below.
        QList<qint64> durations;
        for (int run = 0; run < 3; ++run) {
            QVERIFY(writeFile(target, m_old));
            QElapsedTimer clock;
            clock.start();
            QProcess whole;
            startHost(whole, QStringLiteral("save"), QStringLiteral("标书.docx"));
            QVERIFY(whole.waitForFinished(60000));
            QCOMPARE(whole.exitCode(), 0);
            durations << clock.elapsed();
            QVERIFY(readFile(target) == m_new);
        }
        std::sort(durations.begin(), durations.end());
        const qint64 duration = durations.at(1);

        // Random moments over the whole save, until enough kills have landed inside one
        // and the kills have fallen on both sides of the replacement. A loaded machine
        // makes saves slower or faster than measured above: the span of the moments
        // follows what the kills show.
        int runs = 0, killed = 0, keptOld = 0, gotNew = 0;
        qint64 span = duration * 12 / 10;
        QRandomGenerator random(20261218);
        while ((killed < kRandomKills || keptOld == 0 || gotNew == 0) && runs < 8 * kRandomKills) {
            ++runs;
            if (killed >= kRandomKills)
                span = gotNew == 0 ? span * 2 : qMax<qint64>(1, span / 2);
            QVERIFY(writeFile(target, m_old));
            const int delay = int(random.bounded(span + 1));
            QProcess host;
            startHost(host, QStringLiteral("save"), QStringLiteral("标书.docx"));
            if (!host.waitForFinished(delay)) {
                host.kill();
                QVERIFY(host.waitForFinished(10000));
                ++killed;
            }
            const QByteArray now = readFile(target);
            QVERIFY2(now == m_old || now == m_new,
                     qPrintable(QStringLiteral("run %1, killed after %2 ms: the target holds %3 bytes of neither")
                                    .arg(runs).arg(delay).arg(now.size())));
            ++(now == m_old ? keptOld : gotNew);
        }
        qInfo("%d saves of %d MiB (one takes %lld ms): %d killed; target old %d times, new %d times", runs,
              kSize >> 20, duration, killed, keptOld, gotNew);
        QVERIFY(killed >= kRandomKills);
        QVERIFY2(gotNew > 0 && keptOld > 0, "the kills must fall on both sides of the replacement");
    }

    void killHeldBetweenFlushAndReplace()
    {
#ifdef Q_OS_WIN
        QSKIP("no tracer here can hold a save inside its MoveFileExW: the held kill is tested on Linux");
#endif
        const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
        if (strace.isEmpty())
            QSKIP("strace is not installed: the save cannot be held inside its replacement");
        if (QProcess::execute(strace, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("true")}) != 0)
            QSKIP("strace cannot trace here (no ptrace): the save cannot be held inside its replacement");
        const QString target = m_desktop + QStringLiteral("/held.docx");
        QVERIFY(writeFile(target, m_old));

        // The save's first rename is its replacement (the list of open saves is new and
        // linked into place); it is held for 20 s on entry, after the flush.
        QProcess host;
        host.setProcessChannelMode(QProcess::SeparateChannels);
        host.start(strace, {QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                            QStringLiteral("trace=rename,renameat,renameat2"), QStringLiteral("-e"),
                            QStringLiteral("inject=rename,renameat,renameat2:delay_enter=20000000:when=1"),
                            hostProgram(), QStringLiteral("save"), QStringLiteral("held.docx"),
                            QString::number(kChunks), QString::number(kChunkKiB)});
        QVERIFY(host.waitForStarted());
        qint64 pid = 0;
        QByteArray id;
        QVERIFY(QTest::qWaitFor([&] {
            while (host.canReadLine()) {
                const QByteArray line = host.readLine().trimmed();
                if (line.startsWith("pid "))
                    pid = line.mid(4).toLongLong();
                if (line.startsWith("begun "))
                    id = line.mid(6);
            }
            return pid > 0 && !id.isEmpty() && inRename(pid);
        }, 30000));
        const QString temp = m_desktop + QStringLiteral("/.held.docx.vavo-") + QString::fromLatin1(id);

        // Held: flushed whole, not yet in place.
        QCOMPARE(readFile(temp), m_new);
        QCOMPARE(readFile(target), m_old);
        QVERIFY(TestProcess::killIfFrom(pid, QCoreApplication::applicationDirPath()));
        host.kill();
        QVERIFY(host.waitForFinished(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!TestProcess::isRunning(pid), 10000);
        QCOMPARE(readFile(target), m_old);
    }

    void nextBridgeRemovesWhatKilledSavesLeft()
    {
        // One client killed with its save half done, one still running with its own.
        QProcess killed;
        startHost(killed, QStringLiteral("hang"), QStringLiteral("killed.docx"), 2);
        QProcess running;
        startHost(running, QStringLiteral("hang"), QStringLiteral("running.docx"), 2);
        QVERIFY(waitForLine(killed, "appended"));
        QVERIFY(waitForLine(running, "appended"));
        const qint64 killedPid = killed.processId();
        killed.kill();
        QVERIFY(killed.waitForFinished(10000));
        // The next start can tell the client has gone only once its lock is let go.
        QTRY_VERIFY_WITH_TIMEOUT(TestProcess::isGone(killedPid), 10000);
        const QStringList before = temporaryFiles();
        QVERIFY2(before.size() >= 2, qPrintable(before.join(QLatin1Char(' '))));
        const auto ofTarget = [](const QStringList &names, const QString &target) {
            QStringList picked;
            for (const QString &name : names)
                if (name.startsWith(QLatin1Char('.') + target + QStringLiteral(".vavo-")))
                    picked << name;
            return picked;
        };
        QCOMPARE(ofTarget(before, QStringLiteral("running.docx")).size(), 1);

        // A list naming a file that no save makes: that file is never touched.
        const QString keep = m_desktop + QStringLiteral("/keep.txt");
        QVERIFY(writeFile(keep, "KEEP"));
        QVERIFY(writeFile(OpenSaveList::folder() + QStringLiteral("/0000000000000000.list"), keep.toUtf8() + '\n'));

        {
            QWidget window;
            ShellBridge bridge(&window);
            const QStringList after = temporaryFiles();
            QVERIFY2(after == ofTarget(before, QStringLiteral("running.docx")),
                     qPrintable(QStringLiteral("left: %1\nshell log:\n%2")
                                    .arg(after.join(QLatin1Char(' ')), QString::fromUtf8(readFile(shellLogPath())))));
            for (const QString &name : before) {
                if (!after.contains(name))
                    QVERIFY(QString::fromUtf8(readFile(shellLogPath()))
                                .contains(QStringLiteral("[prop] removed leftover save: %1/%2").arg(m_desktop, name)));
            }
        }
        QCOMPARE(readFile(keep), QByteArray("KEEP"));

        // Once that client has gone too, the next start removes its save as well.
        running.kill();
        QVERIFY(running.waitForFinished(10000));
        {
            QWidget window;
            ShellBridge bridge(&window);
        }
        QCOMPARE(temporaryFiles(), QStringList());
        QCOMPARE(QDir(OpenSaveList::folder()).entryList({QStringLiteral("*.list")}, QDir::Files), QStringList());
    }

private:
    static QString hostProgram() { return QCoreApplication::applicationDirPath() + QStringLiteral("/file_exchange_save_host"); }

    static void startHost(QProcess &host, const QString &mode, const QString &name, int chunks = kChunks)
    {
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList arguments{mode, name, QString::number(chunks), QString::number(kChunkKiB)};
        host.start(hostProgram(), arguments);
        // Under Wine on a loaded machine a start right after a kill of the previous host
        // has been seen to fail once; the host is the test's own helper, so it is started
        // again once, and the first error is shown.
        if (!host.waitForStarted()) {
            qWarning("save host did not start (%s), starting it again", qPrintable(host.errorString()));
            QTest::qWait(200);
            host.start(hostProgram(), arguments);
        }
        QVERIFY2(host.waitForStarted(), qPrintable(host.errorString()));
    }

    static bool waitForLine(QProcess &host, const QByteArray &wanted)
    {
        return QTest::qWaitFor([&] {
            while (host.canReadLine())
                if (host.readLine().trimmed() == wanted)
                    return true;
            return false;
        }, 30000);
    }

    QStringList temporaryFiles() const
    {
        QStringList names = QDir(m_desktop).entryList(QDir::Files | QDir::Hidden);
        QStringList temps;
        for (const QString &name : names)
            if (OpenSaveList::isTemporaryName(name))
                temps << name;
        temps.sort();
        return temps;
    }

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<TestDesktop> m_desktopFolder;
    QString m_desktop;
    QByteArray m_old;
    QByteArray m_new;
};

QTEST_MAIN(TestSaveKill)
#include "tst_savekill.moc"
