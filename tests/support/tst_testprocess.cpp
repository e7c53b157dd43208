// The tests end processes by ids noted earlier: what becomes of an id that names a
// process of another program, or nobody's any more.
#include "tests/support/TestProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A program that waits about as many seconds as asked, copied where the test wants it.
#ifdef Q_OS_WIN
const QString kWaiter = qEnvironmentVariable("SystemRoot") + QStringLiteral("/System32/ping.exe");
const QString kCopyName = QStringLiteral("waiter.exe");
QStringList waitFor(int seconds)
{
    return {QStringLiteral("-n"), QString::number(seconds + 1), QStringLiteral("127.0.0.1")};
}
#else
const QString kWaiter = QStandardPaths::findExecutable(QStringLiteral("sleep"));
const QString kCopyName = QStringLiteral("waiter");
QStringList waitFor(int seconds)
{
    return {QString::number(seconds)};
}
#endif

} // namespace

class TestTestProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The waiting program in a folder of its own, and the same program elsewhere.
        for (const QString &folder : {QStringLiteral("ours"), QStringLiteral("other")}) {
            QVERIFY(QDir(m_dir.path()).mkpath(folder));
            QVERIFY2(QFile::copy(kWaiter, program(folder)), qPrintable(kWaiter));
        }
    }

    void byFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("ours");
        QTest::newRow("its folder") << QStringLiteral("ours") << true;
        QTest::newRow("a folder within its folder") << QStringLiteral("ours/sub") << false;
        QTest::newRow("another folder") << QStringLiteral("other") << false;
        QTest::newRow("a folder whose name begins the same") << QStringLiteral("our") << false;
        QTest::newRow("above its folder") << QString() << true;
    }
    void byFolder()
    {
        QFETCH(QString, folder);
        QFETCH(bool, ours);
        QProcess waiting;
        waiting.start(program(QStringLiteral("ours")), waitFor(60));
        QVERIFY(waiting.waitForStarted());
        const QString asked = QDir(m_dir.path()).filePath(folder);

        QCOMPARE(TestProcess::killIfFrom(waiting.processId(), asked), ours);
        if (ours) {
            QVERIFY(waiting.waitForFinished(10000));
#ifdef Q_OS_WIN
            QCOMPARE(waiting.exitCode(), 1);
#else
            QCOMPARE(waiting.exitStatus(), QProcess::CrashExit);
#endif
        } else {
            QVERIFY(!waiting.waitForFinished(300));
            waiting.kill();
            QVERIFY(waiting.waitForFinished(10000));
        }
    }

    // Ended: an id that may be anybody's.
    void ended()
    {
        QProcess quick;
        quick.start(program(QStringLiteral("ours")), waitFor(0));
        QVERIFY(quick.waitForStarted());
        const qint64 pid = quick.processId();
        QVERIFY(quick.waitForFinished(30000));
        QCOMPARE(quick.exitCode(), 0);
        QVERIFY(!TestProcess::killIfFrom(pid, m_dir.path()));
    }

private:
    QString program(const QString &folder) const { return m_dir.path() + QLatin1Char('/') + folder + QLatin1Char('/') + kCopyName; }

    QTemporaryDir m_dir;
};

QTEST_MAIN(TestTestProcess)
#include "tst_testprocess.moc"
