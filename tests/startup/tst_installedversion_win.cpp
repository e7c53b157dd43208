#include "startup/InstalledVersionStore.h"

#include "platform/UpdateFileNames.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// On Windows the installed version is the DisplayVersion of the per-user uninstall
// entry, as the system's list of programs shows it: read back here with the system's
// own reg.exe rather than through the code that wrote it.
namespace {

const QString kEntry = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")
                       + QLatin1String(platform::uninstallEntryName());

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// reg.exe's answer: its exit code and what it printed.
int reg(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("reg"), arguments);
    if (!process.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class TestInstalledVersionWin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void uninstallEntryHoldsTheVersion_data();
    void uninstallEntryHoldsTheVersion();
    void cleanupTestCase() { reg({QStringLiteral("delete"), kEntry, QStringLiteral("/f")}); }
};

void TestInstalledVersionWin::uninstallEntryHoldsTheVersion_data()
{
    QTest::addColumn<QString>("before");  // empty: no entry yet
    QTest::addColumn<QString>("installed");
    QTest::newRow("no entry yet") << QString() << QStringLiteral("2.31.7");
    QTest::newRow("an older version") << QStringLiteral("2.30") << QStringLiteral("2.31");
    QTest::newRow("Chinese in the version") << QStringLiteral("2.31") << QStringLiteral("2.32-测试");
}

void TestInstalledVersionWin::uninstallEntryHoldsTheVersion()
{
    QFETCH(QString, before);
    QFETCH(QString, installed);

    TestHome home;
    QTemporaryDir appFolder;
    QVERIFY(home.isValid() && appFolder.isValid());
    reg({QStringLiteral("delete"), kEntry, QStringLiteral("/f")});
    if (!before.isEmpty())
        QCOMPARE(reg({QStringLiteral("add"), kEntry, QStringLiteral("/v"), QStringLiteral("DisplayVersion"),
                      QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"), before, QStringLiteral("/f")}),
                 0);
    QVERIFY(writeFile(appFolder.filePath(QStringLiteral("installer.json")),
                      QStringLiteral(R"({"version":"%1"})").arg(installed).toUtf8()));
    QVERIFY(writeFile(appFolder.filePath(InstalledVersionStore::programFileName()), "program"));

    recordInstalledVersion(appFolder.path());

    QString output;
    QCOMPARE(reg({QStringLiteral("query"), kEntry, QStringLiteral("/v"), QStringLiteral("DisplayVersion")}, &output), 0);
    QVERIFY2(output.contains(QStringLiteral("REG_SZ")), qPrintable(output));
    // reg.exe prints in the console's code page; the ASCII part is enough to recognise.
    const QString ascii = installed.section(QLatin1Char('-'), 0, 0);
    QVERIFY2(output.contains(ascii), qPrintable(output));
    QCOMPARE(InstalledVersionStore().displayVersion(), installed);
    // Nothing else lands in the program's own folder.
    QCOMPARE(QDir(appFolder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

QTEST_MAIN(TestInstalledVersionWin)
#include "tst_installedversion_win.moc"
