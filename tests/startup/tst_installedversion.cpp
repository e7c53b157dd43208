/*
 * Tests on real files in temporary folders when the installed version is recorded and where. Each
 * table row lays out a store file, an installer.json and a program file, or leaves some out, then
 * calls recordInstalledVersion() and compares the store with what is expected. The TestHome has to
 * exist before a store is asked for its location, because the store must resolve to a path inside
 * it. A separate test checks that a written value reaches the disk at once.
 */
#include "startup/InstalledVersionStore.h"

#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    // QFile does not create missing folders, and a fresh home may lack the one for the store.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker tells a file that does not exist from an empty one, so a row can demand that no
    // store was created.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestInstalledVersion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void recordsOnlyAChangedVersion_data();
    void recordsOnlyAChangedVersion();
    void storeLivesInTheUserConfigFolder();
};

void TestInstalledVersion::recordsOnlyAChangedVersion_data()
{
    QTest::addColumn<QByteArray>("stored");       // the store's file before; empty: none
    QTest::addColumn<QByteArray>("installerJson"); // empty: no installer.json
    QTest::addColumn<bool>("programPresent");
    QTest::addColumn<QString>("expected");         // empty: the store must be untouched

    // Spaces around "=" are never written back by the settings writer, so a rewrite shows.
    const QByteArray stored231("[General]\nDisplayVersion = 2.31\n");
    QTest::newRow("same version: nothing written") << stored231 << QByteArray(R"({"version":"2.31"})") << true << QString();
    QTest::newRow("other version: written") << stored231 << QByteArray(R"({"version":"2.40"})") << true << "2.40";
    // The two versions differ only in "RC" against "rc", and that already counts as a change to be
    // written.
    QTest::newRow("compared case-sensitively") << QByteArray("[General]\nDisplayVersion = 2.40-RC\n")
                                               << QByteArray(R"({"version":"2.40-rc"})") << true << "2.40-rc";
    QTest::newRow("nothing stored yet: written") << QByteArray() << QByteArray(R"({"channel":"x","version":"2.31"})") << true << "2.31";
    // From here on nothing may be written. Either a file is missing, or installer.json yields no
    // version: it is a number, absent, empty, or the text does not parse.
    QTest::newRow("no installer.json") << stored231 << QByteArray() << true << QString();
    QTest::newRow("no program file") << stored231 << QByteArray(R"({"version":"2.40"})") << false << QString();
    QTest::newRow("version is a number") << stored231 << QByteArray(R"({"version":2.4})") << true << QString();
    QTest::newRow("version missing") << stored231 << QByteArray(R"({"build":"2.40"})") << true << QString();
    QTest::newRow("version empty") << stored231 << QByteArray(R"({"version":""})") << true << QString();
    QTest::newRow("not JSON") << stored231 << QByteArray("version=2.40") << true << QString();
    // The closing brace is missing, so the version in it must not be used, and no store file may
    // appear where none was.
    QTest::newRow("not JSON, nothing stored") << QByteArray() << QByteArray("{\"version\":\"2.40\"") << true << QString();
}

void TestInstalledVersion::recordsOnlyAChangedVersion()
{
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, installerJson);
    QFETCH(bool, programPresent);
    QFETCH(QString, expected);

    TestHome home;
    QTemporaryDir appFolder;
    QVERIFY(home.isValid() && appFolder.isValid());
    // The temporary store is gone after this statement, so none is open while the file is put in
    // place. The check that follows stops the test before it could write to the real user's
    // configuration.
    const QString storeFile = InstalledVersionStore().location();
    QVERIFY(storeFile.startsWith(home.path()));
    if (!stored.isEmpty())
        QVERIFY(writeFile(storeFile, stored));
    if (!installerJson.isEmpty())
        QVERIFY(writeFile(appFolder.filePath(QStringLiteral("installer.json")), installerJson));
    if (programPresent)
        QVERIFY(writeFile(appFolder.filePath(InstalledVersionStore::programFileName()), "program"));

    recordInstalledVersion(appFolder.path());

    if (expected.isEmpty()) {
        // The bytes are compared, not the version: writing the same 2.31 again would turn
        // "DisplayVersion = 2.31" into "DisplayVersion=2.31" and fail here.
        QCOMPARE(readFile(storeFile), stored.isEmpty() ? QByteArray("<missing>") : stored);
    } else {
        // A new store object reads the version back, and the raw file is checked as well, so a
        // value held only in memory would not pass.
        QCOMPARE(InstalledVersionStore().displayVersion(), expected);
        QVERIFY(readFile(storeFile).contains("DisplayVersion=" + expected.toUtf8()));
    }
    // Never a file in the program's own folder besides what was put there.
    QCOMPARE(QDir(appFolder.path()).entryList(QDir::Files | QDir::Hidden).size(),
             int(!installerJson.isEmpty()) + int(programPresent));
}

void TestInstalledVersion::storeLivesInTheUserConfigFolder()
{
    TestHome home;
    QVERIFY(home.isValid());
    InstalledVersionStore store;
    // A new home has no store file, and the version then reads as empty.
    QCOMPARE(store.displayVersion(), QString());
    store.setDisplayVersion(QStringLiteral("2.31"));
    // Flushed at once: the file holds it while the store is still open.
    QVERIFY(QFileInfo(store.location()).absoluteFilePath().startsWith(home.path() + QStringLiteral("/config/")));
    QVERIFY(readFile(store.location()).contains("DisplayVersion=2.31"));
}

QTEST_MAIN(TestInstalledVersion)
#include "tst_installedversion.moc"
