/*
 * Runs two name filters of the update code, one for manifest keys and one for archive entry names,
 * over tables of strings and compares each verdict with the expected one. Qt Test calls a slot
 * once per row added by its "_data" partner, so a new case needs only a new row. The slots share
 * no state and can run in any order.
 */
#include "update/ManifestPath.h"
#include "update/PackageExtraction.h"

#include <QTest>

class TestManifestPath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << "Orvex.exe" << true;
        QTest::newRow("nested") << "plugins/platforms/qwindows.dll" << true;
        QTest::newRow("space and non-ASCII") << "资源/b c.dll" << true;
        QTest::newRow("dots inside a name") << "a..b/c.d" << true;
        QTest::newRow("hidden name") << ".config/x" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("drive letter") << "C:/Windows/x.dll" << false;
        // Without a slash after the colon, Windows resolves the name against the current folder of
        // drive C.
        QTest::newRow("drive relative") << "C:x.dll" << false;
        QTest::newRow("backslash") << "a\\b.dll" << false;
        QTest::newRow("backslash parent") << "..\\b.dll" << false;
        QTest::newRow("stream") << "Orvex.exe:hidden" << false;
        QTest::newRow("parent first") << "../x.dll" << false;
        QTest::newRow("parent inside") << "a/../../x.dll" << false;
        // This path resolves to the root itself and leaves nothing, yet is refused: a ".." segment
        // is judged by its presence, not by where the path ends.
        QTest::newRow("parent last") << "a/.." << false;
        QTest::newRow("dot segment") << "a/./b" << false;
        QTest::newRow("lone dot") << "." << false;
        QTest::newRow("empty segment") << "a//b" << false;
        QTest::newRow("trailing slash") << "a/" << false;
        QTest::newRow("UNC") << "//server/share/x" << false;
        // Windows drops trailing spaces and dots from names, so ".. " can turn into ".." after a
        // plain comparison has passed it.
        QTest::newRow("parent Windows trims to") << ".. /x" << false;
        QTest::newRow("three dots") << ".../x" << false;
        QTest::newRow("only a space") << "a/ /b" << false;
        QTest::newRow("control character") << QStringLiteral("a\nb") << false;
        // Joined from pieces because a plain C string would end at the NUL and test just "a".
        QTest::newRow("NUL") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
        QTest::newRow("segment ending in a dot") << "lib./x.dll" << false;
        QTest::newRow("name ending in a space") << "a/b.dll " << false;
        QTest::newRow("reserved device name") << "CON" << false;
        QTest::newRow("reserved name with extension") << "plugins/nul.txt" << false;
        QTest::newRow("reserved port name") << "com1.dll" << false;
        // Windows also counts superscript digits as port numbers.
        QTest::newRow("port name with superscript digit") << QStringLiteral("LPT\u00b9") << false;
        QTest::newRow("reserved name only as a prefix") << "console.dll" << true;
        QTest::newRow("port without a digit") << "COM.dll" << true;
    }
    void keys()
    {
        QFETCH(QString, key);
        QFETCH(bool, safe);
        QCOMPARE(isSafeManifestPath(key), safe);
    }

    // Archive entries may also name folders with a trailing "/".
    void archiveEntries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("file") << "Orvex.exe" << true;
        // As a manifest key, the same form is refused: see "a/" in keys_data().
        QTest::newRow("folder") << "plugins/" << true;
        QTest::newRow("nested folder") << "plugins/platforms/" << true;
        QTest::newRow("parent folder") << "../" << false;
        QTest::newRow("absolute folder") << "/tmp/" << false;
        QTest::newRow("double slash") << "plugins//" << false;
        QTest::newRow("dot prefix") << "./Orvex.exe" << false;
    }
    void archiveEntries()
    {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(PackageExtraction::isSafeEntryName(name), safe);
    }
};

QTEST_GUILESS_MAIN(TestManifestPath)
#include "tst_manifestpath.moc"
