#include "update/UpdateJob.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A job that ends when told to, and counts what it was asked to stop.
class ProbeJob : public UpdateJob
{
public:
    using UpdateJob::finish;
    using UpdateJob::finishServiceBusy;
    int kills = 0;

protected:
    void doStart() override {}
    void doKill() override
    {
        ++kills;
        // A handler running inside the kill cannot end the job a second way.
        finishServiceBusy(UpdateError::PackageDownloadFailed, QStringLiteral("late failure"), ServiceBusy{503, "5"});
    }
};

} // namespace

// An update step ends once like every job; its failure reads as the report's text.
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
        job.finish(UpdateError::FileDigestMismatch, QStringLiteral("lib/x.dll"));
        job.finish();
        job.kill();
        QCOMPARE(done.count(), 1);
        QCOMPARE(done.first().first().value<UpdateJob *>(), &job);
        QCOMPARE(job.errorCode(), UpdateError::FileDigestMismatch);
        QCOMPARE(job.error(), QStringLiteral("文件校验失败: lib/x.dll"));
        QVERIFY(!job.serviceBusy());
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
        job.finish(UpdateError::SilentTimeout);
        QCOMPARE(done.count(), 1);
        QCOMPARE(job.kills, 1);
        QVERIFY(job.killed());
        QCOMPARE(job.errorCode(), UpdateError::None);
        QVERIFY(job.error().isEmpty());
        QVERIFY(!job.serviceBusy());
    }

    void serviceBusyGoesWithItsEnd()
    {
        ProbeJob job;
        job.start();
        job.finishServiceBusy(UpdateError::PackageDownloadFailed, updateTransferDetail(QStringLiteral("busy")),
                              ServiceBusy{429, "120"});
        job.finishServiceBusy(UpdateError::PackageDownloadFailed, QString(), ServiceBusy{503, "5"});
        QCOMPARE(job.error(), QStringLiteral("下载失败（busy）"));
        QVERIFY(job.serviceBusy());
        QCOMPARE(job.serviceBusy()->status, 429);
        QCOMPARE(job.serviceBusy()->retryAfter, QByteArray("120"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateJob)
#include "tst_updatejob.moc"
