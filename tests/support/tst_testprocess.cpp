// The tests end processes by ids noted earlier: what becomes of an id that names a
// process of another program, or nobody's any more.
#include "tests/support/TestProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class TestTestProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        QSKIP("no waiting program to copy in the Windows tier");
#endif
        QVERIFY(m_dir.isValid());
        // A waiting program in a folder of its own, and the same program elsewhere.
        for (const QString &folder : {QStringLiteral("ours"), QStringLiteral("other")}) {
            QVERIFY(QDir(m_dir.path()).mkpath(folder));
            QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), program(folder)));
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
        waiting.start(program(QStringLiteral("ours")), {QStringLiteral("60")});
        QVERIFY(waiting.waitForStarted());
        const QString asked = QDir(m_dir.path()).filePath(folder);

        QCOMPARE(TestProcess::killIfFrom(waiting.processId(), asked), ours);
        if (ours) {
            QVERIFY(waiting.waitForFinished(10000));
            QCOMPARE(waiting.exitStatus(), QProcess::CrashExit);
        } else {
            QVERIFY(!waiting.waitForFinished(300));
            waiting.kill();
            QVERIFY(waiting.waitForFinished(10000));
        }
    }

    // Ended, whether reaped yet or not, and once reaped for certain: an id that may be
    // anybody's.
    void ended()
    {
        QProcess quick;
        quick.start(program(QStringLiteral("ours")), {QStringLiteral("0")});
        QVERIFY(quick.waitForStarted());
        const qint64 pid = quick.processId();
        QTRY_VERIFY(!QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)).startsWith(m_dir.path()));
        QVERIFY(!TestProcess::killIfFrom(pid, m_dir.path()));
        QTRY_COMPARE(quick.state(), QProcess::NotRunning);
        QCOMPARE(quick.exitCode(), 0);
        QVERIFY(!TestProcess::killIfFrom(pid, m_dir.path()));
    }

private:
    QString program(const QString &folder) const { return m_dir.path() + QLatin1Char('/') + folder + QStringLiteral("/waiter"); }

    QTemporaryDir m_dir;
};

QTEST_MAIN(TestTestProcess)
#include "tst_testprocess.moc"
