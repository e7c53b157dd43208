#pragma once

#include <QObject>
#include <QString>

#include <map>
#include <memory>

struct PrepJob;

// The bridge's layout jobs, keyed by job id: upload, run of the layout script,
// results. Each job ends with exactly one prepFinished, unless it is removed first.
class PrepJobs : public QObject
{
    Q_OBJECT

public:
    explicit PrepJobs(QObject *parent = nullptr);
    ~PrepJobs() override;

    QString prepBegin(const QString &fileName);
    bool prepAppend(const QString &jobId, const QString &chunkBase64);
    bool prepStart(const QString &jobId);
    QString prepTakePagemap(const QString &jobId) const;
    QString prepEngine(const QString &jobId) const;
    int prepDocxChunkCount(const QString &jobId, int chunkSize) const;
    QString prepDocxChunk(const QString &jobId, int index, int chunkSize) const;
    void prepCleanup(const QString &jobId);

    // Deletes job folders left by earlier runs that are older than one day.
    void sweepPrepDirs();
    // Stops and deletes every job, folders included; no prepFinished follows.
    void cleanupAll();

Q_SIGNALS:
    void prepStage(const QString &jobId, const QString &stage, const QString &extra);
    void prepFinished(const QString &jobId, bool ok, const QString &error);

private:
    std::map<QString, std::unique_ptr<PrepJob>> m_jobs;
};
