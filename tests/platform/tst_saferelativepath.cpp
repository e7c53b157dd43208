/*
 * Table-driven checks of the rules for relative paths: valid UTF-8, no segment that leaves the
 * folder, keys that reveal duplicates, and names Windows would read differently. Each _data()
 * function fills the rows that the test function of the same name fetches one at a time. The rows
 * are Qt strings or bytes and are converted to std::string, as the functions under test take
 * UTF-8.
 */
#include "platform/SafeRelativePath.h"
#include "platform/WindowsNameRules.h"

#include <QTest>

// The Qt-free rule itself; the manifest key table (tst_manifestpath) and the updater's
// refusals (tst_updater) cover it through its callers.
class TestSafeRelativePath : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void utf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("ASCII") << QByteArray("abc") << true;
        QTest::newRow("Chinese") << QByteArray("资源") << true;
        // These bytes decode to U+1F600, which lies beyond the 16-bit range and so needs the
        // four-byte form.
        QTest::newRow("four bytes") << QByteArray("\xf0\x9f\x98\x80") << true;
        QTest::newRow("lone continuation") << QByteArray("\x80") << false;
        // Decoded leniently, C0 AF gives 0x2F, a slash; accepting it would let a separator pass a
        // search for the plain byte.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        // The same slash, stretched to three bytes.
        QTest::newRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << false;
        // ED A0 80 would be U+D800, half of a UTF-16 pair and not a character of its own.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        // F4 90 80 80 would be 0x110000, one past the last code point.
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
        // E8 announces three bytes and the text ends after two, so the check must not read past
        // the end.
        QTest::newRow("cut short") << QByteArray("\xe8\xb5") << false;
    }
    void utf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QCOMPARE(platform::isValidUtf8(bytes.toStdString()), valid);
    }

    // A ".." segment climbs out of the folder the path is joined to, in every place and
    // in the forms Windows trims to it; dots that are only part of a name stay allowed.
    void parentSegments_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("safe");
        QTest::newRow("alone") << QByteArray("..") << false;
        QTest::newRow("leading") << QByteArray("../app.exe") << false;
        // The first ".." cancels "lib" and the second climbs above the start.
        QTest::newRow("inside") << QByteArray("lib/../../app.exe") << false;
        QTest::newRow("trailing") << QByteArray("lib/..") << false;
        // The segment is ".. " with a space, which a comparison with ".." alone would miss.
        QTest::newRow("with a trailing space") << QByteArray("lib/.. /app.exe") << false;
        QTest::newRow("with a trailing dot") << QByteArray(".../app.exe") << false;
        QTest::newRow("behind a backslash") << QByteArray("lib\\..\\app.exe") << false;
        // Refused although it does not climb: a "." segment gives one file a second spelling.
        QTest::newRow("current folder") << QByteArray("./app.exe") << false;
        QTest::newRow("dots at the start of a name") << QByteArray("lib/..app.exe") << true;
        QTest::newRow("dots inside a name") << QByteArray("lib/app..exe") << true;
        QTest::newRow("plain") << QByteArray("lib/app.exe") << true;
    }
    void parentSegments()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, safe);
        QCOMPARE(platform::isSafeRelativePath(path.toStdString()), safe);
    }

    // Two paths are duplicates when their keys are equal; the flag passed to relativePathKey()
    // decides whether case is ignored.
    void duplicateKeys_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("sameWithoutCase");
        QTest::newRow("ASCII") << "Lib/Core.DLL" << "lib/core.dll" << true;
        // From here on, lowering ASCII letters alone would not make the keys equal.
        QTest::newRow("Latin-1") << QStringLiteral("Ä.txt") << QStringLiteral("ä.txt") << true;
        QTest::newRow("Cyrillic") << QStringLiteral("Файл") << QStringLiteral("файл") << true;
        QTest::newRow("Greek") << QStringLiteral("ΑΒΓ") << QStringLiteral("αβγ") << true;
        QTest::newRow("Chinese differs") << QStringLiteral("资源") << QStringLiteral("资料") << false;
        QTest::newRow("different names") << "a.dll" << "b.dll" << false;
    }
    void duplicateKeys()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, sameWithoutCase);
        QCOMPARE(platform::relativePathKey(a.toStdString(), true) == platform::relativePathKey(b.toStdString(), true),
                 sameWithoutCase);
        // With the flag off, keys may match only for identical text, so "Lib/Core.DLL" and
        // "lib/core.dll" stay apart.
        QCOMPARE(platform::relativePathKey(a.toStdString(), false) == platform::relativePathKey(b.toStdString(), false),
                 a == b);
    }

    // What Windows holds as given, and what it reads as another name.
    void windowsNameRules_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("problemStart"); // empty: Windows holds them all
        QTest::newRow("plain") << QStringList{"Orvex.exe", "lib/a.dll", "资源/说明.txt"} << QString();
        // Folders may differ in case because the full paths still name two files; compare "case
        // only" below.
        QTest::newRow("one folder in two cases") << QStringList{"Lib/a.dll", "lib/b.dll"} << QString();
        // A short name needs digits after the tilde, and none of these has them.
        QTest::newRow("tilde without digits") << QStringList{"backup~old.txt", "a~.txt", "~x"} << QString();
        // In a short name the tilde and digits stand before the dot, so "b~1" as an extension is
        // harmless.
        QTest::newRow("digits after the dot") << QStringList{"a.b~1"} << QString();
        // The device name must be the whole part before the dot; "com10" goes beyond the reserved
        // single digits.
        QTest::newRow("device name inside a longer name") << QStringList{"console.dll", "com10.dll", "nul_x"} << QString();
        QTest::newRow("case only") << QStringList{"A.dll", "a.dll"} << "\"A.dll\" and \"a.dll\" differ only in case";
        QTest::newRow("case only, Cyrillic") << QStringList{"Файл", "файл"} << "\"Файл\" and \"файл\" differ";
        QTest::newRow("8.3") << QStringList{"PROGRA~1/x.dll"} << "\"PROGRA~1/x.dll\" has a name of the 8.3 short form";
        // An extension does not free the name: "aux.h" still means the device AUX.
        QTest::newRow("reserved with extension") << QStringList{"aux.h"} << "\"aux.h\" names a reserved device";
        QTest::newRow("dot at the end") << QStringList{"a."} << "\"a.\" has a name ending in a dot or a space";
        // The space ends a folder name here, so each segment has to be checked and not just the
        // end of the path.
        QTest::newRow("space at the end") << QStringList{"a /b"} << "\"a /b\" has a name ending in a dot or a space";
        QTest::newRow("colon") << QStringList{"a:b"} << "\"a:b\" contains a colon";
        QTest::newRow("back-slash") << QStringList{"a\\b"} << "\"a\\b\" is not a safe relative path";
    }
    void windowsNameRules()
    {
        QFETCH(QStringList, paths);
        QFETCH(QString, problemStart);
        std::vector<std::string> utf8;
        for (const QString &path : paths)
            utf8.push_back(path.toStdString());
        const QString problem = QString::fromStdString(platform::windowsPathSetProblem(utf8));
        // An empty expectation demands no problem at all; otherwise the start of the message is
        // compared, which leaves its ending free to change.
        if (problemStart.isEmpty())
            QCOMPARE(problem, QString());
        else
            QVERIFY2(problem.startsWith(problemStart), qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(TestSafeRelativePath)
#include "tst_saferelativepath.moc"
