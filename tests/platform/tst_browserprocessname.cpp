/*
 * Runs a table of image paths through the name derivation and then the derived name, not the
 * expected one, through the browser test. A row therefore covers both steps as production code
 * would chain them: folder cut off, extension cut off, lower case, then lookup.
 */
#include "platform/BrowserProcessName.h"

#include <QTest>

class TestBrowserProcessName : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<QString>("imagePath");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("browser");
        QTest::newRow("edge") << R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)" << "msedge" << true;
        QTest::newRow("upper case") << R"(C:\Apps\Chrome.EXE)" << "chrome" << true;
        // Close to "chrome" but a different name, so a loose comparison would show here.
        QTest::newRow("chromium") << R"(C:\Apps\chromium.exe)" << "chromium" << false;
        QTest::newRow("forward slashes") << "C:/Apps/firefox.exe" << "firefox" << true;
        QTest::newRow("no folder") << "vivaldi.exe" << "vivaldi" << true;
        QTest::newRow("no extension") << "opera" << "opera" << true;
        // The cut is at the first ".exe", not the last, so "360se.exe.old.exe" gives "360se" and
        // not "360se.exe.old".
        QTest::newRow("cut at first .exe") << R"(D:\x\360se.exe.old.exe)" << "360se" << true;
        QTest::newRow("only the extension") << ".exe" << "" << false;
        // Without the dot these letters are a name, not an extension, and must not be cut to
        // nothing.
        QTest::newRow("three letters stay") << "exe" << "exe" << false;
        QTest::newRow("four letters") << "a.exe" << "a" << false;
        QTest::newRow("suffix is not a match") << "qqbrowser64.exe" << "qqbrowser64" << false;
        QTest::newRow("last of the list") << R"(C:\liebao\LIEBAO.exe)" << "liebao" << true;
        QTest::newRow("empty") << "" << "" << false;
    }
    void names()
    {
        QFETCH(QString, imagePath);
        QFETCH(QString, name);
        QFETCH(bool, browser);
        const std::wstring derived = platform::browserProcessName(imagePath.toStdWString());
        QCOMPARE(QString::fromStdWString(derived), name);
        QCOMPARE(platform::isBrowserProcessName(derived), browser);
    }
};

QTEST_GUILESS_MAIN(TestBrowserProcessName)
#include "tst_browserprocessname.moc"
