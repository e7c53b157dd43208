#include "PropJobs.h"

#include "PropJob.h"

PropJobs::PropJobs(QObject *parent)
    : QObject(parent)
{
}

PropJobs::~PropJobs() = default;

void PropJobs::setDialogParent(QWidget *parent)
{
    m_dialogParent = parent;
}

QString PropJobs::propPickOpen()
{
    return {};
}

int PropJobs::propChunkCount(const QString &, int) const
{
    return 0;
}

QString PropJobs::propReadChunk(const QString &, int, int) const
{
    return {};
}

QString PropJobs::propBeginSave(const QString &, const QString &)
{
    return {};
}

QString PropJobs::propBeginSaveToDesktop(const QString &)
{
    return {};
}

bool PropJobs::propAppendSave(const QString &, const QString &)
{
    return false;
}

QString PropJobs::propFinishSave(const QString &)
{
    return {};
}

void PropJobs::propCleanup(const QString &)
{
}

void PropJobs::cleanupAll()
{
    m_jobs.clear();
}
