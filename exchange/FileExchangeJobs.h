#pragma once

#include "exchange/FileExchangeTimings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>

class FilePicker;
class OpenSaveList;
struct FileExchangeJob;

// The bridge's file-exchange jobs, keyed by job id: files the user picked, read in
// base64 chunks, and saves written in base64 chunks to a temporary file beside the
// target, which replaces the target only when the save is complete. Every bad call
// gets the neutral result (empty string, 0 or false) and changes nothing.
class FileExchangeJobs : public QObject
{
    Q_OBJECT

public:
    // Jobs of this family that may be open at once; more begins are refused.
    static constexpr int kMaxJobs = 64;
    // Longest file name, in UTF-8 bytes, that the file systems we save to accept.
    static constexpr int kMaxFileNameBytes = 255;

    // The product's window for picks held back by an open dialog (FileExchangeTimings).
    static constexpr int kQueuedPickMs = FileExchangeTimings().queuedPickMs;

    explicit FileExchangeJobs(QObject *parent = nullptr, const FileExchangeTimings &timings = {});
    ~FileExchangeJobs() override;

    // Who asks the user for a file to open; without one a pick is refused.
    void setFilePicker(std::shared_ptr<FilePicker> picker);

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
    // The same for the page that made the jobs having gone: a file dialog still open
    // for it makes no job when it closes. The number of jobs ended.
    int endAll();
    // Deletes the temporary files that saves of a client killed earlier left behind.
    void sweepLeftoverSaves();
    int jobCount() const { return int(m_jobs.size()); }

private:
    FileExchangeJob *findJob(const QString &jobId, int kind) const;
    QString beginSave(const QString &folder, const QString &name, bool toDesktop);
    QString unusedJobId() const;
    // False (with one log line while the table stays full) when no job may be added.
    bool admitNewJob();
    void discard(FileExchangeJob &job);

    // Shared with a pick under way: the dialog's event loop may end this object.
    std::shared_ptr<FilePicker> m_picker;
    std::map<QString, std::unique_ptr<FileExchangeJob>> m_jobs;
    std::unique_ptr<OpenSaveList> m_openSaves;
    // Set while the dialog is open (a call that reaches the bridge from inside its event
    // loop), and the time since it closed (calls the web engine held back meanwhile).
    bool m_dialogOpen = false;
    QElapsedTimer m_dialogClosed;
    const int m_queuedPickMs;
    // Counts endAll calls, so that a dialog opened for a page that has gone makes no job.
    quint64 m_pageGeneration = 0;
    bool m_fullLogged = false;
};
