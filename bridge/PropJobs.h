#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <map>
#include <memory>

struct PropJob;

// The bridge's file-exchange jobs, keyed by job id: files the user picked, read in
// base64 chunks, and saves written in base64 chunks to a temporary file beside the
// target, which replaces the target only when the save is complete. Every bad call
// gets the neutral result (empty string, 0 or false) and changes nothing.
class PropJobs : public QObject
{
    Q_OBJECT

public:
    explicit PropJobs(QObject *parent = nullptr);
    ~PropJobs() override;

    void setDialogParent(QWidget *parent);

    // "id|name|size" of a new open job, or empty when the user cancels.
    QString propPickOpen();
    int propChunkCount(const QString &jobId, int chunkSize) const;
    QString propReadChunk(const QString &jobId, int index, int chunkSize) const;
    QString propBeginSave(const QString &openJobId, const QString &fileName);
    QString propBeginSaveToDesktop(const QString &fileName);
    bool propAppendSave(const QString &saveJobId, const QString &chunkBase64);
    // The saved target's path; empty when the save could not replace the target,
    // in which case the job stays until propCleanup.
    QString propFinishSave(const QString &saveJobId);
    void propCleanup(const QString &jobId);

    // Forgets every job; unfinished saves lose their temporary file.
    void cleanupAll();

private:
    PropJob *findJob(const QString &jobId, int kind) const;
    QString beginSave(const QString &folder, const QString &name, bool toDesktop);
    QString unusedJobId() const;

    QPointer<QWidget> m_dialogParent;
    std::map<QString, std::unique_ptr<PropJob>> m_jobs;
};
