#include "startup/HandOverJob.h"
#include "startup/SingleClient.h"

#include "platform/ClientChannel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

// The lock, the channel and the hand-over of a second start, in one process: each
// SingleClient stands for one start of the client on the same data folder.

namespace {

bool waitForJob(Job &job, int timeoutMs = 10000)
{
    QSignalSpy done(&job, &Job::done);
    job.start();
    return job.isFinished() || done.wait(timeoutMs);
}

} // namespace

class TestHandOver : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void secondStartHandsOver_data();
    void secondStartHandsOver();
    void lockGoesWithTheHolder();
    void channelIsPrivate_data();
    void channelIsPrivate();
    void channelOfAnotherUserIsNotTrusted();
    void firstStartMakesTheChannelFolder();
};

void TestHandOver::secondStartHandsOver_data()
{
    QTest::addColumn<int>("listenAfterMs"); // -1: the holder never listens
    QTest::addColumn<int>("expected");      // HandOverJob::Error
    QTest::addColumn<int>("raises");

    QTest::newRow("holder listening") << 0 << int(HandOverJob::Error::None) << 1;
    // The holder between taking the lock and listening: the second start tries again.
    QTest::newRow("holder listens a little later") << 300 << int(HandOverJob::Error::None) << 1;
    QTest::newRow("holder never answers") << -1 << int(HandOverJob::Error::NoAnswer) << 0;
}

void TestHandOver::secondStartHandsOver()
{
    QFETCH(int, listenAfterMs);
    QFETCH(int, expected);
    QFETCH(int, raises);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    auto first = std::make_unique<SingleClient>();
    QSignalSpy raised(first.get(), &SingleClient::raiseRequested);
    QCOMPARE(first->claim(data.path()), SingleClient::Role::Holder);
    QVERIFY2(first->problem().isEmpty(), qPrintable(first->problem()));
    const QString channel = first->channelName();
    // A holder that does not listen yet: its channel is taken away and given back later.
    std::unique_ptr<QLocalServer> late;
    int lateRaises = 0;
    if (listenAfterMs != 0) {
        first->findChild<QLocalServer *>()->close();
        if (listenAfterMs > 0) {
            late = std::make_unique<QLocalServer>();
            QTimer::singleShot(listenAfterMs, late.get(), [&late, &channel] { late->listen(channel); });
            QObject::connect(late.get(), &QLocalServer::newConnection, late.get(), [&late, &lateRaises] {
                QLocalSocket *socket = late->nextPendingConnection();
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &lateRaises] {
                    if (socket->readLine().trimmed() != "raise")
                        return;
                    ++lateRaises;
                    socket->write("ok\n");
                });
            });
        }
    }

    SingleClient second;
    QCOMPARE(second.claim(data.path()), SingleClient::Role::Second);
    QCOMPARE(second.channelName(), channel);
    HandOverJob handOver(second.channelName());
    QVERIFY(waitForJob(handOver));
    QCOMPARE(handOver.result().code, expected);
    QCOMPARE(raised.count() + lateRaises, raises);
}

void TestHandOver::lockGoesWithTheHolder()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    {
        SingleClient first;
        QCOMPARE(first.claim(data.path()), SingleClient::Role::Holder);
        SingleClient second;
        QCOMPARE(second.claim(data.path()), SingleClient::Role::Second);
    }
    // The holder has gone (a killed process lets go the same way, the system closes its
    // descriptors): the next start is the client, on a fresh channel.
    SingleClient next;
    QCOMPARE(next.claim(data.path()), SingleClient::Role::Holder);
    QVERIFY2(next.problem().isEmpty(), qPrintable(next.problem()));
    SingleClient after;
    QCOMPARE(after.claim(data.path()), SingleClient::Role::Second);
    HandOverJob handOver(after.channelName());
    QVERIFY(waitForJob(handOver));
    QVERIFY(handOver.result().succeeded());
}

void TestHandOver::channelIsPrivate_data()
{
#ifdef _WIN32
    QSKIP("a pipe name, not a folder");
#endif
    QTest::addColumn<QString>("runtimeMode"); // octal; empty: no runtime folder
    QTest::addColumn<bool>("inRuntime");
    QTest::addColumn<bool>("deepData"); // a data folder too deep for a socket's path
    QTest::newRow("private runtime folder") << QStringLiteral("700") << true << false;
    QTest::newRow("runtime folder others may enter") << QStringLiteral("755") << false << false;
    QTest::newRow("no runtime folder") << QString() << false << false;
    QTest::newRow("no runtime folder, deep data folder") << QString() << false << true;
}

void TestHandOver::channelIsPrivate()
{
#ifndef _WIN32
    QFETCH(QString, runtimeMode);
    QFETCH(bool, inRuntime);
    QFETCH(bool, deepData);

    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString runtime = base.filePath(QStringLiteral("runtime"));
    const QString data = base.filePath(deepData ? QStringLiteral("data/") + QString(100, QLatin1Char('d')) : QStringLiteral("data"));
    QVERIFY(QDir().mkpath(data));
    // The temporary folder the deep row falls back to is this test's own.
    const QByteArray savedTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(base.path()));
    const auto restoreTemp = qScopeGuard([&savedTemp] { qputenv("TMPDIR", savedTemp); });
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    if (runtimeMode.isEmpty()) {
        qunsetenv("XDG_RUNTIME_DIR");
    } else {
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), runtimeMode.toUInt(nullptr, 8)) == 0);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    unsigned long error = 0;
    const QString channel = QFile::decodeName(platform::clientChannelName(QFile::encodeName(data).toStdString(), &error).c_str());
    // The same data folder, the same channel: a second start finds the first.
    const QString again = QFile::decodeName(platform::clientChannelName(QFile::encodeName(data).toStdString(), &error).c_str());
    qputenv("XDG_RUNTIME_DIR", saved);

    QVERIFY2(!channel.isEmpty(), qPrintable(QString::number(error)));
    const QString folder = QFileInfo(channel).path();
    QCOMPARE(folder, inRuntime   ? runtime
                     : deepData ? base.filePath(QStringLiteral("velmora-orvex-%1").arg(::geteuid()))
                                : data + QStringLiteral("/run"));
    QVERIFY(QFile::encodeName(channel).size() < qsizetype(sizeof(sockaddr_un{}.sun_path)));
    QCOMPARE(again, channel);
    // Only this user may enter the folder the channel is in.
    QCOMPARE(QFileInfo(folder).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                                | QFileDevice::ExeGroup),
             QFileDevice::Permissions());

    // A folder there that another user owns is not taken.
    if (!inRuntime && ::geteuid() == 0) {
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
        qunsetenv("XDG_RUNTIME_DIR");
        QVERIFY(platform::clientChannelName(QFile::encodeName(data).toStdString(), &error).empty());
        qputenv("XDG_RUNTIME_DIR", saved);
    }
#endif
}

void TestHandOver::channelOfAnotherUserIsNotTrusted()
{
#ifdef _WIN32
    QSKIP("needs a second user account");
#else
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()
        || !QFile::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("needs root, setpriv and /usr/bin/python3 to listen as another user");
    // Another user listens where a start of ours would look, and answers as the client would.
    // In the system's temporary folder: that user cannot enter ours.
    QTemporaryDir shared(QStringLiteral("/tmp/orvex-handover-XXXXXX"));
    QVERIFY(shared.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 0777) == 0);
    const QString socket = shared.filePath(QStringLiteral("channel.sock"));
    QProcess other;
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                 // Debian's own: one found first on the PATH may be out of that user's reach.
                 QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"),
                 QStringLiteral("import socket,sys\n"
                                "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(8)\n"
                                "print('LISTENING',flush=True)\n"
                                "while True:\n c,_=s.accept()\n c.recv(64)\n c.sendall(b'ok\\n')\n c.close()\n"),
                 socket});
    QVERIFY(other.waitForStarted(10000));
    QVERIFY(other.waitForReadyRead(10000));
    const QByteArray said = other.readAll();
    QVERIFY2(said.contains("LISTENING"), said.constData());

    HandOverJob handOver(socket);
    QVERIFY(waitForJob(handOver));
    QCOMPARE(handOver.result().code, int(HandOverJob::Error::NotOurs));
    other.kill();
    other.waitForFinished(5000);
#endif
}

void TestHandOver::firstStartMakesTheChannelFolder()
{
#ifdef _WIN32
    QSKIP("a pipe name, not a folder");
#else
    // No runtime folder and no data folder yet (the very first start): the channel's
    // folder is made in the data folder, and a second start finds the client there.
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString data = base.filePath(QStringLiteral("not yet/Halvenor/VelmoraOrvex"));
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    SingleClient first;
    QSignalSpy raised(&first, &SingleClient::raiseRequested);
    const SingleClient::Role role = first.claim(data);
    SingleClient second;
    const SingleClient::Role secondRole = second.claim(data);
    qputenv("XDG_RUNTIME_DIR", saved);
    QCOMPARE(role, SingleClient::Role::Holder);
    QVERIFY2(first.problem().isEmpty(), qPrintable(first.problem()));
    QCOMPARE(secondRole, SingleClient::Role::Second);
    HandOverJob handOver(second.channelName());
    QVERIFY(waitForJob(handOver));
    QVERIFY(handOver.result().succeeded());
    QCOMPARE(raised.count(), 1);
#endif
}

QTEST_GUILESS_MAIN(TestHandOver)
#include "tst_handover.moc"
