// A save that loses the power at any moment: the target holds the old content or the
// new, whole, and the next start leaves nothing of the save behind.
#include "exchange/FileExchangeJobs.h"
#include "tests/support/PowerCutFiles.h"
#include "tests/support/TestApp.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <memory>

namespace {

const QString kName = QStringLiteral("标书（终稿）.docx");

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestSavePowerCut : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { setOrvexAppNames(); }
    void cutAtEveryOperation_data();
    void cutAtEveryOperation();

private:
    // One save of three chunks to the desktop with the layer under it; the save's result.
    QString save(PowerCutFiles &layer);
    QByteArray newContent() const { return QByteArray("first chunk|") + QByteArray(5000, 'n') + "|last"; }
};

QString TestSavePowerCut::save(PowerCutFiles &layer)
{
    const FileOperationsScope scope(&layer);
    FileExchangeJobs jobs;
    const QString id = jobs.propBeginSaveToDesktop(kName);
    const QByteArray content = newContent();
    for (int at = 0; at < content.size(); at += 2048)
        jobs.propAppendSave(id, QString::fromLatin1(content.mid(at, 2048).toBase64()));
    return jobs.propFinishSave(id);
}

void TestSavePowerCut::cutAtEveryOperation_data()
{
    QTest::addColumn<QByteArray>("old"); // empty: no file of that name before
    QTest::newRow("over an existing file") << QByteArray("OLD CONTENT, the user's last version");
    QTest::newRow("a new file") << QByteArray();
}

void TestSavePowerCut::cutAtEveryOperation()
{
    QFETCH(QByteArray, old);
    const QByteArray fresh = newContent();
    int operations = 0;
    int oldOutcomes = 0;
    int newOutcomes = 0;
    QStringList trace;
    // Cut 0 is no cut: it counts the operations and must give the new content.
    for (int cut = 0; cut == 0 || cut <= operations; ++cut) {
        TestHome home;
        QVERIFY(home.isValid());
        home.makeAppDataFolder();
        const QByteArray savedHome = qgetenv("HOME");
        const QString user = home.path() + QStringLiteral("/user");
        const QString desktop = user + QStringLiteral("/Desktop");
        QVERIFY(QDir().mkpath(desktop));
        qputenv("HOME", QFile::encodeName(user));
        const QString target = desktop + QLatin1Char('/') + kName;
        if (!old.isEmpty())
            QVERIFY(writeFile(target, old));
        QVERIFY(writeFile(desktop + QStringLiteral("/other.txt"), "untouched"));

        PowerCutFiles layer({desktop}, cut);
        const QString saved = save(layer);
        if (cut == 0) {
            operations = layer.operations();
            trace = layer.trace();
            QCOMPARE(saved, target);
            QVERIFY(!layer.powerLost());
            // A save that has reported its end is on the disk: the power going right after
            // it keeps the new content.
            layer.cutNow();
        } else {
            QVERIFY2(layer.powerLost(), qPrintable(QString::number(cut)));
        }

        // The next start: the leftovers of the save that the power cut short go.
        FileExchangeJobs next;
        next.sweepLeftoverSaves();
        const QByteArray now = QFileInfo::exists(target) ? readFile(target) : QByteArray("<none>");
        const QByteArray before = old.isEmpty() ? QByteArray("<none>") : old;
        const QString where = QStringLiteral("cut at %1 of %2 (%3)")
                                  .arg(cut)
                                  .arg(operations)
                                  .arg(cut > 0 ? trace.value(cut - 1) : QStringLiteral("none"));
        QVERIFY2(now == before || now == fresh, qPrintable(where + QStringLiteral(": ") + QString::fromUtf8(now.left(60))));
        if (cut == 0)
            QCOMPARE(now, fresh);
        else
            ++(now == fresh ? newOutcomes : oldOutcomes);
        QCOMPARE(entries(desktop), QStringList({QStringLiteral("other.txt")})
                                       + (now == before && old.isEmpty() ? QStringList() : QStringList{kName}));
        QCOMPARE(readFile(desktop + QStringLiteral("/other.txt")), QByteArray("untouched"));
        qputenv("HOME", savedHome);
    }
    // The figures: every operation cut, each outcome old or new, none other.
    qInfo("%d operations (%s): cut before each, %d old, %d new, 0 other; cut after the save: new", operations,
          qPrintable(trace.join(QStringLiteral(", "))), oldOutcomes, newOutcomes);
    QCOMPARE(oldOutcomes + newOutcomes, operations);
    QVERIFY(oldOutcomes > 0);
}

QTEST_GUILESS_MAIN(TestSavePowerCut)
#include "tst_savepowercut.moc"
