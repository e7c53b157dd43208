#include "update/UpdateJob.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A job that ends when told to, and counts what it was asked to stop.
class ProbeJob : public UpdateJob
{
public:
    using UpdateJob::finish;
    int kills = 0;

protected:
    void doStart() override {}
    void doKill() override
    {
        ++kills;
        // A handler running inside the kill cannot end the job a second way.
        finish(QStringLiteral("late failure"));
    }
};

} // namespace

// The one contract of every update job: it ends exactly once, with one result.
class TestUpdateJob : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void endsOnceWithItsResult()
    {
        ProbeJob job;
        QSignalSpy done(&job, &UpdateJob::done);
        job.start();
        QVERIFY(!job.isFinished());
        job.finish(QStringLiteral("下载失败"));
        job.finish();
        job.kill();
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().first().value<UpdateJob *>(), &job);
        QCOMPARE(job.error(), QStringLiteral("下载失败"));
        QVERIFY(!job.killed());
        QCOMPARE(job.kills, 0);
    }

    void killEndsOnceWithoutError()
    {
        ProbeJob job;
        QSignalSpy done(&job, &UpdateJob::done);
        job.start();
        job.kill();
        job.kill();
        job.finish(QStringLiteral("after the end"));
        QCOMPARE(done.count(), 1);
        QCOMPARE(job.kills, 1);
        QVERIFY(job.killed());
        QVERIFY(job.error().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestUpdateJob)
#include "tst_updatejob.moc"
