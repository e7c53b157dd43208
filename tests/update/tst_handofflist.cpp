#include "tests/support/TestFiles.h"
#include "update/Handoff.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestHandoffList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesOneLinePerPath_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("three files") << QStringList{"Orvex", "a/b c.dll", "资源/ä.txt"}
                                     << QByteArray("Orvex" + kTextEol + "a/b c.dll" + kTextEol + "资源/ä.txt" + kTextEol);
        QTest::newRow("one file") << QStringList{"x"} << QByteArray("x" + kTextEol);
        QTest::newRow("none") << QStringList() << QByteArray();
    }
    void writesOneLinePerPath()
    {
        QFETCH(QStringList, paths);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString list = dir.filePath(QStringLiteral("ota_delta.txt"));
        // An older, longer list is replaced, not extended.
        QFile old(list);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(1000, 'z'));
        old.close();

        QVERIFY(Handoff::writeDeltaList(list, paths));
        QCOMPARE(readFileOrMark(list), content);
    }

    void unwritableList()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(!Handoff::writeDeltaList(dir.filePath(QStringLiteral("no such folder/ota_delta.txt")), {"a"}));
        // A folder in the list's place cannot be opened as a file either.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("ota_delta.txt")));
        QVERIFY(!Handoff::writeDeltaList(dir.filePath(QStringLiteral("ota_delta.txt")), {"a"}));
    }
};

QTEST_GUILESS_MAIN(TestHandoffList)
#include "tst_handofflist.moc"
