#include "update/UpdateJob.h"

UpdateJob::UpdateJob(QObject *parent)
    : QObject(parent)
{
}

UpdateJob::~UpdateJob() = default;

void UpdateJob::start()
{
    if (m_started)
        return;
    m_started = true;
    doStart();
}

void UpdateJob::kill()
{
    if (m_finished || m_killing)
        return;
    m_killing = true;
    doKill();
    m_killing = false;
    m_killed = true;
    finish();
}

void UpdateJob::finish(const QString &error)
{
    if (m_finished || m_killing)
        return;
    m_finished = true;
    m_error = m_killed ? QString() : error;
    Q_EMIT done(this);
}

void UpdateJob::finishServiceBusy(const QString &error, const ServiceBusy &busy)
{
    if (m_finished || m_killing)
        return;
    m_serviceBusy = busy;
    finish(error);
}
