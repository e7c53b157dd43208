/*
 * Checks the list of changed paths that the handoff writes to a file. The content is compared byte
 * for byte with one terminated line per path, and a list that cannot be opened must be reported as
 * false. Each test works in its own temporary folder.
 */
#include "platform/UpdateFileNames.h"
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
        // The last path is terminated as well, and the non-ASCII name is expected as UTF-8.
        QTest::newRow("three files") << QStringList{"Orvex", "a/b c.dll", "资源/ä.txt"}
                                     << QByteArray("Orvex" + kTextEol + "a/b c.dll" + kTextEol + "资源/ä.txt" + kTextEol);
        QTest::newRow("one file") << QStringList{"x"} << QByteArray("x" + kTextEol);
        // No paths still means a successful write, leaving an empty file.
        QTest::newRow("none") << QStringList() << QByteArray();
    }
    void writesOneLinePerPath()
    {
        QFETCH(QStringList, paths);
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString list = dir.filePath(QLatin1String(platform::updateListFileName()));
        // An older, longer list is replaced, not extended.
        QFile old(list);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Longer than the content of any row, so bytes left from the old list would show in the
        // comparison.
        old.write(QByteArray(1000, 'z'));
        old.close();

        QVERIFY(Handoff::writeDeltaList(list, paths));
        QCOMPARE(readFileOrMark(list), content);
    }

    void unwritableList()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = QLatin1String(platform::updateListFileName());
        // The missing parent folder is not created on the way; the write fails instead.
        QVERIFY(!Handoff::writeDeltaList(dir.filePath(QStringLiteral("no such folder/") + name), {"a"}));
        // A folder in the list's place cannot be opened as a file either.
        QVERIFY(QDir(dir.path()).mkpath(name));
        QVERIFY(!Handoff::writeDeltaList(dir.filePath(name), {"a"}));
    }
};

QTEST_GUILESS_MAIN(TestHandoffList)
#include "tst_handofflist.moc"
