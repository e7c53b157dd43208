/*
 * Keeps the one-way course of a job: the flags are set before the signal goes out, so a slot
 * already sees the final state.
 */
#include "core/Job.h"

Job::Job(QObject *parent)
    : QObject(parent)
{
}

Job::~Job() = default;

void Job::start()
{
    if (m_started)
        return;
    m_started = true;
    doStart();
}

void Job::kill()
{
    if (!canFinish())
        return;
    // A handler that calls finishWith() during doKill() is turned away by this flag.
    m_killing = true;
    doKill();
    m_killing = false;
    m_finished = true;
    m_result = JobResult();
    m_result.killed = true;
    Q_EMIT done(this);
}

void Job::finishWith(int code, const QString &detail)
{
    if (!canFinish())
        return;
    m_finished = true;
    m_result.code = code;
    m_result.detail = code != 0 ? detail : QString();
    Q_EMIT done(this);
}
