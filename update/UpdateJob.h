#pragma once

#include "update/ServiceBusy.h"
#include "update/UpdateStage.h"

#include <QObject>
#include <QString>

// One asynchronous step of an update attempt (the check, a delivery, an unpacking).
// It runs from start() and ends exactly once: with success, with an error (the
// reason the failure report gives), or killed from outside. `done` is emitted once,
// at that end, which may come from within start() or kill().
class UpdateJob : public QObject
{
    Q_OBJECT

public:
    explicit UpdateJob(QObject *parent = nullptr);
    ~UpdateJob() override;

    void start();
    // Ends the job from outside: everything it has in flight is stopped, and `done`
    // follows at once with killed() set. Nothing happens when it has ended already.
    void kill();

    bool isFinished() const { return m_finished; }
    bool killed() const { return m_killed; }
    // Empty on success and when killed.
    QString error() const { return m_error; }
    // Set when the error was the service asking for time (503/429 with Retry-After).
    const std::optional<ServiceBusy> &serviceBusy() const { return m_serviceBusy; }

Q_SIGNALS:
    void done(UpdateJob *job);
    // The attempt has moved on to another stage (journalled with a failure).
    void stageEntered(UpdateStage stage);

protected:
    virtual void doStart() = 0;
    // Stops everything in flight; finish() is not called from here.
    virtual void doKill() = 0;

    // Ends the job; only the first call counts.
    void finish(const QString &error = QString());
    // Ends the job with an error that is the service asking for time.
    void finishServiceBusy(const QString &error, const ServiceBusy &busy);
    // The job is being killed: handlers running inside doKill() see it.
    bool isKilling() const { return m_killing; }

private:
    bool m_started = false;
    bool m_finished = false;
    bool m_killing = false;
    bool m_killed = false;
    QString m_error;
    std::optional<ServiceBusy> m_serviceBusy;
};
