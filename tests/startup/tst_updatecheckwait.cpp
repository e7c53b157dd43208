#include "startup/UpdateCheckWait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Plays the update controller's three members: when it reports, whether it is busy.
class ScriptedUpdater : public QObject
{
    Q_OBJECT

public:
    int reportAfterMs = -1; // 0: from inside startupCheck; -1: never
    bool busy = false;
    bool reported = false;

    void startupCheck()
    {
        if (reportAfterMs == 0)
            report();
        else if (reportAfterMs > 0)
            QTimer::singleShot(reportAfterMs, this, [this] { report(); });
    }
    bool isBusy() const { return busy; }

Q_SIGNALS:
    void startupCheckDone();

private:
    void report()
    {
        reported = true;
        busy = false;
        Q_EMIT startupCheckDone();
    }
};

} // namespace

class TestUpdateCheckWait : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void waitEndsOnReportOrSplash_data();
    void waitEndsOnReportOrSplash();
};

void TestUpdateCheckWait::waitEndsOnReportOrSplash_data()
{
    QTest::addColumn<int>("reportAfterMs");
    QTest::addColumn<bool>("busy");           // an update decided and under way
    QTest::addColumn<int>("splashDueAfterMs"); // the splash's own trigger
    QTest::addColumn<bool>("waitAtAll");
    QTest::addColumn<bool>("overBeforeEvents"); // over before any event was delivered
    QTest::addColumn<bool>("endedByReport");    // the check had reported when the wait ended
    QTest::addColumn<bool>("endedBySplash");

    QTest::newRow("report from inside the check: no wait at all") << 0 << false << 60000 << true << true << true << false;
    QTest::newRow("report before the splash is due") << 100 << false << 60000 << true << false << true << false;
    QTest::newRow("check never ends: the splash ends the wait") << -1 << false << 150 << true << false << false << true;
    QTest::newRow("manifest after the splash: not waited for") << 1500 << false << 150 << true << false << false << true;
    QTest::newRow("update under way: waited for past the splash") << 600 << true << 100 << true << false << true << false;
    // After a slow check the start does not wait at all, whatever the check does.
    QTest::newRow("not waiting: over at once") << 600 << true << 100 << false << true << false << false;
}

void TestUpdateCheckWait::waitEndsOnReportOrSplash()
{
    QFETCH(int, reportAfterMs);
    QFETCH(bool, busy);
    QFETCH(int, splashDueAfterMs);
    QFETCH(bool, waitAtAll);
    QFETCH(bool, overBeforeEvents);
    QFETCH(bool, endedByReport);
    QFETCH(bool, endedBySplash);

    ScriptedUpdater updater;
    updater.reportAfterMs = reportAfterMs;
    updater.busy = busy;
    // Runs only once the event loop turns.
    bool eventsDelivered = false;
    QTimer::singleShot(0, this, [&eventsDelivered] { eventsDelivered = true; });

    auto wait = std::make_unique<UpdateCheckWait>([&updater] { return updater.isBusy(); });
    QSignalSpy over(wait.get(), &UpdateCheckWait::over);
    bool reportedAtOver = false;
    connect(wait.get(), &UpdateCheckWait::over, this, [&] { reportedAtOver = updater.reported; });
    connect(&updater, &ScriptedUpdater::startupCheckDone, wait.get(), &UpdateCheckWait::onCheckDone);
    QTimer splashDue;
    splashDue.setSingleShot(true);
    connect(&splashDue, &QTimer::timeout, wait.get(), &UpdateCheckWait::onSplashDue);
    wait->start(waitAtAll);
    updater.startupCheck();
    splashDue.start(splashDueAfterMs);
    if (overBeforeEvents)
        QCOMPARE(over.count(), 1);
    QVERIFY(over.count() == 1 || over.wait(10000));
    QCOMPARE(eventsDelivered, !overBeforeEvents);
    QCOMPARE(reportedAtOver, endedByReport);
    QCOMPARE(wait->endedBySplash(), endedBySplash);

    // Whatever comes later (the update ending, the splash) does not end it again.
    QTest::qWait(qMax(qMin(splashDueAfterMs, 1000), reportAfterMs) + 100);
    QCOMPARE(over.count(), 1);
    // The wait may go before the updater does.
    wait.reset();
    Q_EMIT updater.startupCheckDone();
}

QTEST_GUILESS_MAIN(TestUpdateCheckWait)
#include "tst_updatecheckwait.moc"
