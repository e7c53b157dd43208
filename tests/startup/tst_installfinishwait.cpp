#include "startup/InstallFinishWait.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// The start's wait for an updater at work: over once the updater lets the folder go,
// or at the limit, never blocking the thread it runs on.
class TestInstallFinishWait : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitEndsWhenTheUpdaterLetsGoOrAtTheLimit_data();
    void waitEndsWhenTheUpdaterLetsGoOrAtTheLimit();
};

void TestInstallFinishWait::waitEndsWhenTheUpdaterLetsGoOrAtTheLimit_data()
{
    QTest::addColumn<int>("letsGoAfterMs"); // -1: never (a stuck updater)
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("overAtOnce");
    QTest::addColumn<bool>("timedOut");
    QTest::newRow("no updater at work: over at once") << 0 << 60000 << true << false;
    QTest::newRow("updater lets go") << 300 << 60000 << false << false;
    QTest::newRow("stuck updater: the limit ends the wait") << -1 << 300 << false << true;
}

void TestInstallFinishWait::waitEndsWhenTheUpdaterLetsGoOrAtTheLimit()
{
    QFETCH(int, letsGoAfterMs);
    QFETCH(int, limitMs);
    QFETCH(bool, overAtOnce);
    QFETCH(bool, timedOut);

    QElapsedTimer clock;
    clock.start();
    const auto underWay = [&] { return letsGoAfterMs < 0 || clock.elapsed() < letsGoAfterMs; };
    InstallFinishWait wait(underWay, limitMs, 20);
    QSignalSpy over(&wait, &InstallFinishWait::over);
    // Events keep coming while it waits: nothing blocks.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);
    wait.start();
    QCOMPARE(over.count() == 1, overAtOnce);
    QVERIFY(over.count() == 1 || over.wait(10000));
    QCOMPARE(wait.timedOut(), timedOut);
    QVERIFY(overAtOnce || ticks > 0);
    // Neither a later let-go nor the limit ends it again.
    QTest::qWait(qMin(limitMs, 1000) + 100);
    QCOMPARE(over.count(), 1);
}

QTEST_GUILESS_MAIN(TestInstallFinishWait)
#include "tst_installfinishwait.moc"
