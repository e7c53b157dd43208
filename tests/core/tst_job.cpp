#include "core/Job.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A job that ends when told to, and counts what it was asked to stop.
class ProbeJob : public Job
{
public:
    using Job::finishWith;
    int kills = 0;
    int endOnStart = -1; // a code to end with from within start()

protected:
    void doStart() override
    {
        if (endOnStart >= 0)
            finishWith(endOnStart, QStringLiteral("at once"));
    }
    void doKill() override
    {
        ++kills;
        // A handler running inside the kill cannot end the job a second way.
        finishWith(7, QStringLiteral("late failure"));
    }
};

} // namespace

// The one contract of every job: it ends exactly once, with one result.
class TestJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsOnceWithItsResult()
    {
        ProbeJob job;
        QSignalSpy done(&job, &Job::done);
        job.start();
        QVERIFY(!job.isFinished());
        job.finishWith(3, QStringLiteral("a.dll"));
        job.finishWith(0);
        job.kill();
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().first().value<Job *>(), &job);
        QCOMPARE(job.result().code, 3);
        QCOMPARE(job.result().detail, QStringLiteral("a.dll"));
        QVERIFY(job.result().failed());
        QVERIFY(!job.killed());
        QCOMPARE(job.kills, 0);
    }

    void killEndsOnceWithoutError()
    {
        ProbeJob job;
        QSignalSpy done(&job, &Job::done);
        job.start();
        job.kill();
        job.kill();
        job.finishWith(5, QStringLiteral("after the end"));
        QCOMPARE(done.count(), 1);
        QCOMPARE(job.kills, 1);
        QVERIFY(job.killed());
        QCOMPARE(job.result().code, 0);
        QVERIFY(job.result().detail.isEmpty());
        QVERIFY(!job.result().succeeded());
    }

    void endsFromWithinStart_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("detail");
        QTest::newRow("success drops the detail") << 0 << QString();
        QTest::newRow("failure keeps it") << 2 << QStringLiteral("at once");
    }
    void endsFromWithinStart()
    {
        QFETCH(int, code);
        QFETCH(QString, detail);
        ProbeJob job;
        job.endOnStart = code;
        QSignalSpy done(&job, &Job::done);
        job.start();
        job.start();
        QCOMPARE(done.count(), 1);
        QCOMPARE(job.result().code, code);
        QCOMPARE(job.result().detail, detail);
        QCOMPARE(job.result().succeeded(), code == 0);
        job.kill();
        QCOMPARE(job.kills, 0);
        QVERIFY(!job.killed());
    }
};

QTEST_GUILESS_MAIN(TestJob)
#include "tst_job.moc"
