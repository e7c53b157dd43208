/*
 * Ends a job with a busy answer, stored before finish() so that serviceBusy() is set once the job
 * has ended.
 */
#include "update/UpdateJob.h"

UpdateJob::UpdateJob(QObject *parent)
    : Job(parent)
{
}

UpdateJob::~UpdateJob() = default;

void UpdateJob::finishServiceBusy(UpdateError code, const QString &detail, const ServiceBusy &busy)
{
    if (!canFinish())
        return;
    m_serviceBusy = busy;
    finish(code, detail);
}
