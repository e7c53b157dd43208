/*
 * Answers the job calls with fixed values (empty strings, false or 0), adding no job and emitting
 * no signal.
 */
#include "PrepJobs.h"

#include "PrepJob.h"

PrepJobs::PrepJobs(QObject *parent)
    : QObject(parent)
{
}

// Defined here because destroying the map's unique_ptrs needs the complete PrepJob, which the
// header only declares.
PrepJobs::~PrepJobs() = default;

QString PrepJobs::prepBegin(const QString &)
{
    return {};
}

bool PrepJobs::prepAppend(const QString &, const QString &)
{
    return false;
}

bool PrepJobs::prepStart(const QString &)
{
    return false;
}

QString PrepJobs::prepTakePagemap(const QString &) const
{
    return {};
}

QString PrepJobs::prepEngine(const QString &) const
{
    return {};
}

int PrepJobs::prepDocxChunkCount(const QString &, int) const
{
    return 0;
}

QString PrepJobs::prepDocxChunk(const QString &, int, int) const
{
    return {};
}

void PrepJobs::prepCleanup(const QString &)
{
}

void PrepJobs::sweepPrepDirs()
{
}

void PrepJobs::cleanupAll()
{
    m_jobs.clear();
}
