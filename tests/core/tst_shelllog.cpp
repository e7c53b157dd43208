#include "core/ShellLog.h"

#include "core/LogText.h"
#include "tests/support/TestFiles.h"

#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

bool writeDated(const QString &path, const QByteArray &content, const QDateTime &modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // Flushed first, or the buffered write would stamp the file again on close.
    return file.flush() && file.setFileTime(modified, QFileDevice::FileModificationTime);
}

// "[MM-dd HH:mm:ss.zzz] " followed by the message and the line end.
QRegularExpression lineFor(const QByteArray &message)
{
    return QRegularExpression(QStringLiteral("^\\[\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] ")
                              + QRegularExpression::escape(QString::fromUtf8(message + kTextEol)) + QLatin1Char('$'));
}

} // namespace

class TestShellLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void init()
    {
        m_home = std::make_unique<TestHome>();
        QVERIFY(m_home->isValid());
        m_folder = m_home->makeAppDataFolder();
        m_current = m_folder + QStringLiteral("/shell.log");
        m_old = m_current + QStringLiteral(".old");
    }
    void cleanup() { m_home.reset(); }

    void lineFormatAndStamp()
    {
        appendShellLog(QStringLiteral("[netDialog] show"));
        const QString text = QString::fromUtf8(readFile(m_current));
        QVERIFY2(lineFor("[netDialog] show").match(text).hasMatch(), qPrintable(text));
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd"));
        QVERIFY(text.startsWith(QLatin1Char('[') + stamp));
    }

    void pathAndFiles()
    {
        QCOMPARE(shellLogPath(), m_current);
        QCOMPARE(shellLogFiles(), QStringList{m_current}); // listed even though it does not exist
        QVERIFY(writeFile(m_old, "x"));
        QCOMPARE(shellLogFiles(), (QStringList{m_old, m_current}));
    }

    void firstWriteOfTheDayDropsBothFiles()
    {
        const QDateTime yesterday = QDateTime::currentDateTime().addDays(-1);
        QVERIFY(writeDated(m_current, "[01-01 00:00:00.000] yesterday\n", yesterday));
        QVERIFY(writeDated(m_old, "[01-01 00:00:00.000] older\n", yesterday));
        appendShellLog(QStringLiteral("[load] today"));
        QVERIFY(!QFile::exists(m_old));
        QVERIFY(lineFor("[load] today").match(QString::fromUtf8(readFile(m_current))).hasMatch());
    }

    void oldFileOfYesterdayGoesAlone()
    {
        QVERIFY(writeFile(m_current, "today\n"));
        QVERIFY(writeDated(m_old, "yesterday\n", QDateTime::currentDateTime().addDays(-1)));
        appendShellLog(QStringLiteral("[load] more"));
        QVERIFY(!QFile::exists(m_old));
        QVERIFY(readFile(m_current).startsWith("today\n["));
    }

    void sizeRotation_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("rotates");
        QTest::newRow("exactly the limit") << 1048576 << false;
        QTest::newRow("one byte over") << 1048577 << true;
    }
    void sizeRotation()
    {
        QFETCH(int, size);
        QFETCH(bool, rotates);
        const QByteArray big(size, 'a');
        QVERIFY(writeFile(m_current, big));
        QVERIFY(writeFile(m_old, "previous rotation\n"));
        appendShellLog(QStringLiteral("[prep] next"));
        if (rotates) {
            QCOMPARE(readFile(m_old), big);
            QVERIFY(lineFor("[prep] next").match(QString::fromUtf8(readFile(m_current))).hasMatch());
        } else {
            QCOMPARE(readFile(m_old), QByteArray("previous rotation\n"));
            const QByteArray content = readFile(m_current);
            QVERIFY(content.startsWith(big + '['));
            QVERIFY(content.endsWith("] [prep] next" + kTextEol));
        }
    }

    void multiLineMessageKeepsNoPrefix()
    {
        appendShellLog(QStringLiteral("[js] first\nsecond"));
        const QByteArray content = readFile(m_current);
        QVERIFY(content.endsWith("] [js] first" + kTextEol + "second" + kTextEol));
        QCOMPARE(content.count('['), 2); // the stamp and the tag, nothing on the continuation
    }

    void hugeMessageGivesOneBoundedLine()
    {
        // However a caller builds it, a line holds at most kLogLineMaxChars of its message.
        const QString name(52 * 1000 * 1000, QLatin1Char('n'));
        appendShellLog(QStringLiteral("[prep] begin id=0123456789abcdef file=") + name);
        const QByteArray content = readFile(m_current);
        QCOMPARE(content.count('\n'), 1);
        QVERIFY2(content.size() < kLogLineMaxChars + 100, qPrintable(QString::number(content.size())));
        QVERIFY(content.contains("] [prep] begin id=0123456789abcdef file=nnn"));
        QVERIFY(content.endsWith(QStringLiteral("…(+%1)").arg(52000038 - kLogLineMaxChars).toUtf8() + kTextEol));
    }

#ifdef Q_OS_UNIX
    void fifoAtTheLogTakesNoLine()
    {
        // Written before the window exists: a FIFO at the name must not hold the start up.
        QCOMPARE(::mkfifo(QFile::encodeName(m_current).constData(), 0600), 0);
        appendShellLog(QStringLiteral("[load] first"));
        QVERIFY(!QFileInfo(m_current).isFile());
        QVERIFY(QFile::remove(m_current));
        appendShellLog(QStringLiteral("[load] second"));
        QVERIFY(lineFor("[load] second").match(QString::fromUtf8(readFile(m_current))).hasMatch());
    }
#endif

    void chineseIsUtf8WithoutBom()
    {
        const QString message = QStringLiteral("[bridge] qwebchannel.js 资源缺失，桥将不可用");
        appendShellLog(message);
        const QByteArray content = readFile(m_current);
        QVERIFY(!content.startsWith("\xEF\xBB\xBF"));
        QVERIFY(content.contains(message.toUtf8()));
    }

    void missingFolderWritesNothing()
    {
        QVERIFY(QDir(m_folder).removeRecursively());
        appendShellLog(QStringLiteral("[load] lost"));
        QVERIFY(!QFileInfo::exists(m_folder));
    }

private:
    std::unique_ptr<TestHome> m_home;
    QString m_folder;
    QString m_current;
    QString m_old;
};

QTEST_GUILESS_MAIN(TestShellLog)
#include "tst_shelllog.moc"
