#include "startup/UpdateCheckWait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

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
    void waitEndsOnReportOrIdleFallback_data();
    void waitEndsOnReportOrIdleFallback();
};

void TestUpdateCheckWait::waitEndsOnReportOrIdleFallback_data()
{
    QTest::addColumn<int>("reportAfterMs");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<int>("fallbackMs");
    QTest::addColumn<bool>("loopEntered");
    QTest::addColumn<bool>("endedByReport");

    // The product's 15000 ms fallback, scaled down.
    QTest::newRow("report from inside the check: no wait at all") << 0 << false << 60000 << false << true;
    QTest::newRow("report before the fallback") << 100 << false << 60000 << true << true;
    QTest::newRow("no report: the fallback ends the wait") << -1 << false << 150 << true << false;
    QTest::newRow("update under way: waited for past the fallback") << 600 << true << 100 << true << true;
}

void TestUpdateCheckWait::waitEndsOnReportOrIdleFallback()
{
    QFETCH(int, reportAfterMs);
    QFETCH(bool, busy);
    QFETCH(int, fallbackMs);
    QFETCH(bool, loopEntered);
    QFETCH(bool, endedByReport);

    ScriptedUpdater updater;
    updater.reportAfterMs = reportAfterMs;
    updater.busy = busy;
    // Runs only if some event loop turns while waiting.
    bool eventsDelivered = false;
    QTimer::singleShot(0, this, [&eventsDelivered] { eventsDelivered = true; });

    runUpdateCheckWait(updater, fallbackMs);

    QCOMPARE(eventsDelivered, loopEntered);
    QCOMPARE(updater.reported, endedByReport);

    // A report after the wait (an update ending later) must not reach the finished
    // wait's state; the sanitizer build would catch the stale access.
    QSignalSpy later(&updater, &ScriptedUpdater::startupCheckDone);
    Q_EMIT updater.startupCheckDone();
    QCOMPARE(later.count(), 1);
}

QTEST_GUILESS_MAIN(TestUpdateCheckWait)
#include "tst_updatecheckwait.moc"
