/*
 * Stages a small release, records it, changes one thing and checks whether StagedRelease still
 * calls it installable, and with which reason. The order is fixed: files are written, the manifest
 * is signed, record() stores both, and the change named by the row follows or has already gone
 * into the manifest. read() then brings the record back, isInstallable() judges it against the
 * disk and the update state, and discard() removes it.
 */
#include "update/FileSha256.h"
#include "update/StagedRelease.h"
#include "update/UpdateState.h"

#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"
#include "tests/update/PublishTool.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// A release staged in the background is handed to the updater at the next start only
// when it is still what was staged, under a manifest that still holds.
class TestStagedRelease : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A skip here skips the whole class: manifests signed with the test key cannot verify in a
    // build that holds another public key.
    void initTestCase();
    void installableOnlyAsStaged_data();
    void installableOnlyAsStaged();
};

void TestStagedRelease::initTestCase()
{
    setOrvexAppNames();
    if (!PublishTool::builtInKeyIsTestKey())
        QSKIP("built with another ORVEX_MANIFEST_PUBLIC_KEY");
}

// `why` is compared as a whole, so a change to a reason's wording has to be made here too.
void TestStagedRelease::installableOnlyAsStaged_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("why"); // empty: installable

    QTest::newRow("as staged") << QString() << QString();
    QTest::newRow("a staged file changed") << "edit file" << "staged file app.dll missing or changed";
    QTest::newRow("a staged file gone") << "remove file" << "staged file app.dll missing or changed";
    QTest::newRow("a link where a file was") << "link file" << "staged file app.dll missing or changed";
    QTest::newRow("manifest edited after signing") << "edit manifest" << "manifest signature INVALID/missing";
    QTest::newRow("file not the manifest's") << "other digest" << "app.dll is not the manifest's";
    QTest::newRow("staged for another installation") << "other staging" << "staged for another installation";
    QTest::newRow("version skipped since") << "block" << "version 2.40 skipped (failed installs)";
    QTest::newRow("version not newer") << "old version" << "version 2.30 is not newer than this client";
}

void TestStagedRelease::installableOnlyAsStaged()
{
    QFETCH(QString, change);
    QFETCH(QString, why);
    TestHome home;
    QVERIFY(home.isValid());
    home.makeAppDataFolder();
    QTemporaryDir staging;
    QVERIFY(staging.isValid());
    // "new program" is 11 bytes, the size the manifest gives below. "new progran" and "old
    // program" have 11 as well, so those rows differ by digest alone.
    QVERIFY(writeFile(staging.filePath(QStringLiteral("app.dll")), "new program"));
    // This file is staged but not listed in the manifest, and the "as staged" row is still
    // installable. Its name also takes non-ASCII text through the record and back.
    QVERIFY(writeFile(staging.filePath(QStringLiteral("说明/readme.txt")), "说明"));

    const QString version = change == QLatin1String("old version") ? QStringLiteral("2.30") : QStringLiteral("2.40");
    const QString digest = change == QLatin1String("other digest") ? sha256Hex("old program")
                                                                    : fileSha256Hex(staging.filePath(QStringLiteral("app.dll")));
    QJsonObject manifest = PublishTool::sign(QJsonObject{
        {QStringLiteral("version"), version},
        {QStringLiteral("url"), QStringLiteral("https://dl.quillon.example/v.zip")},
        {QStringLiteral("sha256"), sha256Hex("package")},
        {QStringLiteral("otaBase"), QStringLiteral("https://dl.quillon.example/files/")},
        {QStringLiteral("files"),
         QJsonObject{{QStringLiteral("app.dll"), QJsonObject{{QStringLiteral("size"), 11}, {QStringLiteral("sha256"), digest}}}}}});
    QVERIFY2(!manifest.isEmpty(), qPrintable(PublishTool::lastError()));
    // The signature was made over the former url, so it no longer fits the manifest.
    if (change == QLatin1String("edit manifest"))
        manifest.insert(QStringLiteral("url"), QStringLiteral("https://elsewhere.example/v.zip"));
    // Recording succeeds in each row, also with an edited manifest or a foreign digest; the
    // refusal is left to isInstallable().
    QVERIFY(StagedRelease::record(manifest, staging.path(), {QStringLiteral("app.dll"), QStringLiteral("说明/readme.txt")}));

    if (change == QLatin1String("edit file"))
        QVERIFY(writeFile(staging.filePath(QStringLiteral("app.dll")), "new progran"));
    // The link case removes the file too, since QFile::link() does not replace an existing name.
    if (change == QLatin1String("remove file") || change == QLatin1String("link file"))
        QVERIFY(QFile::remove(staging.filePath(QStringLiteral("app.dll"))));
    if (change == QLatin1String("link file")) {
        // The link leads to the very same bytes, so size and digest read through it would match;
        // it must be refused for being a link.
        QVERIFY(writeFile(staging.filePath(QStringLiteral("elsewhere")), "new program"));
        QVERIFY(QFile::link(staging.filePath(QStringLiteral("elsewhere")), staging.filePath(QStringLiteral("app.dll"))));
    }
    if (change == QLatin1String("block")) {
        // Reaches the number of failures at which a version is skipped, for the version just
        // recorded.
        for (int install = 0; install < kInstallFailuresToSkip; ++install)
            addInstallFailure(version, -1);
    }

    const StagedRelease staged = StagedRelease::read();
    // The record reads as valid whatever was changed; being readable says nothing about being
    // installable.
    QVERIFY(staged.isValid());
    QCOMPARE(staged.version(), version);
    QCOMPARE(staged.paths(), (QStringList{QStringLiteral("app.dll"), QStringLiteral("说明/readme.txt")}));
    QString reason;
    // Nothing on disk differs in this row; the folder asked about is simply not the one recorded.
    const QString stagingDir = change == QLatin1String("other staging") ? staging.path() + QStringLiteral("/other")
                                                                        : staging.path();
    QCOMPARE(staged.isInstallable(stagingDir, &reason), why.isEmpty());
    // For an installable release both are empty, so success must leave no reason behind.
    QCOMPARE(reason, why);

    StagedRelease::discard();
    QVERIFY(!StagedRelease::read().isValid());
}

QTEST_GUILESS_MAIN(TestStagedRelease)
#include "tst_stagedrelease.moc"
