#pragma once

#include "layout/LayoutResult.h"
#include "layout/LayoutTimings.h"

#include <QObject>
#include <QProcess>
#include <QString>

#include <map>
#include <memory>
#include <vector>

class LayoutRunner;
class OfficeProcess;
struct LayoutCommand;
struct LayoutJob;

// The bridge's layout jobs, keyed by job id: upload, run of a layout program through
// the first available runner, time limit, results. Each job ends with exactly one
// prepFinished, unless it is removed first.
class LayoutJobs : public QObject
{
    Q_OBJECT

public:
    // The product's time limits (LayoutTimings).
    static constexpr int kRunLimitMs = LayoutTimings().runLimitMs;
    static constexpr int kKillDelayMs = LayoutTimings().killDelayMs;
    static constexpr int kCleanupWaitMs = LayoutTimings().cleanupWaitMs;
    // Bytes of the script's standard error kept for the log.
    static constexpr int kStderrTailBytes = 2048;
    // Jobs that may be open at once; more begins are refused.
    static constexpr int kMaxJobs = 64;

    explicit LayoutJobs(QObject *parent = nullptr, const LayoutTimings &timings = {});
    ~LayoutJobs() override;

    QString prepBegin(const QString &fileName);
    bool prepAppend(const QString &jobId, const QString &chunkBase64);
    bool prepStart(const QString &jobId);
    QString prepTakePagemap(const QString &jobId) const;
    QString prepEngine(const QString &jobId) const;
    int prepDocxChunkCount(const QString &jobId, int chunkSize) const;
    QString prepDocxChunk(const QString &jobId, int index, int chunkSize) const;
    void prepCleanup(const QString &jobId);

    // Deletes job folders left by earlier runs that are older than one day.
    void sweepLayoutDirs();
    // Stops and deletes every job, folders included, waiting for running scripts to
    // end; no prepFinished follows. For the bridge's destruction.
    void cleanupAll();
    // The same without waiting: every job is gone at once, and a running script's
    // folder is deleted once the script has ended. The number of jobs ended.
    int endAll();
    int jobCount() const { return int(m_jobs.size()); }
    // Scripts of removed jobs that have been told to stop and have not ended yet.
    int endingCount() const { return int(m_ending.size()); }

    // The folder that holds one sub-folder per job.
    static QString prepRoot();
    // The compiled-in layout script's resource path (the PowerShell runner's).
    static QString scriptResource();

    // The kept LibreOffice process, if a runner keeps one (for tests).
    OfficeProcess *office() const;

Q_SIGNALS:
    void prepStage(const QString &jobId, const QString &stage, const QString &extra);
    void prepFinished(const QString &jobId, const LayoutResult &result);

private:
    LayoutJob *findJob(const QString &jobId) const;
    // The first runner that can be used now, or null.
    LayoutRunner *pickRunner() const;
    // Another job whose program is running; empty when there is none.
    QString runningJobOtherThan(const QString &jobId) const;
    // wait: block until a running script has ended (only while the bridge goes away);
    // otherwise the script is stopped in the background and its folder removed after.
    void cleanupLayoutJob(std::unique_ptr<LayoutJob> job, bool removeDir, bool wait = false);
    void endInBackground(QProcess *process, const QString &jobDir);
    void stopAndWait(QProcess *process);
    // Ends the job once. None: the run says it succeeded, and its results decide.
    // Failed: the run failed without saying why, and the last error it reported
    // stands instead when there is one.
    void finishLayoutJob(const QString &jobId, LayoutError error, const QString &detail = QString());
    // Starts the job's process; the job's timer, when it has one, goes over to it.
    void launchProcess(const QString &jobId, LayoutJob *job, const LayoutCommand &command);
    // The runner's next attempt at the job, in a new process. Whether the job runs on.
    bool runAgain(const QString &jobId, LayoutJob *job);

    void onLayoutStdout(const QString &jobId);
    void onLayoutStderr(const QString &jobId);
    // The kept office ended by itself while the job's program was still waiting for it.
    void onOfficeEndedByItself(const QString &jobId, QProcess *process, LayoutError error, const QString &detail);
    void onLayoutTimeout(const QString &jobId);
    void onLayoutProcessError(const QString &jobId, QProcess::ProcessError error);
    void onLayoutProcessFinished(const QString &jobId, int exitCode, QProcess::ExitStatus exitStatus);

    // Before the jobs, which point into it, so that it outlives them.
    std::vector<std::unique_ptr<LayoutRunner>> m_runners;
    std::map<QString, std::unique_ptr<LayoutJob>> m_jobs;
    // Processes being stopped after their job was removed, with the folder to delete
    // once each has ended (empty when it stays).
    std::map<QProcess *, QString> m_ending;
    bool m_fullLogged = false;
    const int m_runLimitMs;
    const int m_killDelayMs;
    const int m_cleanupWaitMs;
};
