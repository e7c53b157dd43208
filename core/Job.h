#pragma once

#include "core/JobResult.h"

#include <QObject>

// One asynchronous operation. It runs from start() and ends exactly once, with one
// result: success, a failure (its family's code and a detail), or killed from
// outside. `done` is emitted once, at that end, which may come from within start() or
// kill(). A family (the update steps, ...) derives its own base that gives the code
// its enum type and maps it to the family's texts.
class Job : public QObject
{
    Q_OBJECT

public:
    explicit Job(QObject *parent = nullptr);
    ~Job() override;

    // Only the first call counts.
    void start();
    // Ends the job from outside: everything it has in flight is stopped, and `done`
    // follows at once with killed set. Nothing happens when it has ended already.
    void kill();

    bool isFinished() const { return m_finished; }
    bool killed() const { return m_result.killed; }
    // Meaningful once the job has finished.
    const JobResult &result() const { return m_result; }

Q_SIGNALS:
    void done(Job *job);

protected:
    virtual void doStart() = 0;
    // Stops everything in flight; finish() is not called from here.
    virtual void doKill() = 0;

    // Ends the job: code 0 is success (the detail is then dropped). Only the first
    // call counts, and none made while the job is being killed.
    void finishWith(int code, const QString &detail = QString());
    // The job is being killed: handlers running inside doKill() see it.
    bool isKilling() const { return m_killing; }
    // True when a finish now would be the job's end (neither ended nor being killed).
    bool canFinish() const { return !m_finished && !m_killing; }

private:
    bool m_started = false;
    bool m_finished = false;
    bool m_killing = false;
    JobResult m_result;
};
