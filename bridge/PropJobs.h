#pragma once

#include <map>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

struct PropJob;

// The bridge's file-exchange jobs, keyed by job id.
class PropJobs : public QObject
{
    Q_OBJECT

public:
    explicit PropJobs(QObject *parent = nullptr);
    ~PropJobs() override;

    void setDialogParent(QWidget *parent);

    QString propPickOpen();
    int propChunkCount(const QString &jobId, int chunkSize) const;
    QString propReadChunk(const QString &jobId, int index, int chunkSize) const;
    QString propBeginSave(const QString &openJobId, const QString &fileName);
    QString propBeginSaveToDesktop(const QString &fileName);
    bool propAppendSave(const QString &saveJobId, const QString &chunkBase64);
    QString propFinishSave(const QString &saveJobId);
    void propCleanup(const QString &jobId);

    // Forgets every job; unfinished saves lose their temporary file.
    void cleanupAll();

private:
    QPointer<QWidget> m_dialogParent;
    std::map<QString, std::unique_ptr<PropJob>> m_jobs;
};
