#pragma once

#include "core/Job.h"
#include "update/ServiceBusy.h"
#include "update/UpdateError.h"
#include "update/UpdateStage.h"

#include <QString>

#include <optional>

// One asynchronous step of an update attempt (the check, a delivery, an unpacking):
// a job whose failures carry an UpdateError, and whose failure may be the service
// asking for time.
class UpdateJob : public Job
{
    Q_OBJECT

public:
    explicit UpdateJob(QObject *parent = nullptr);
    ~UpdateJob() override;

    // None on success and when killed.
    UpdateError errorCode() const { return UpdateError(result().code); }
    // The failure's text, as the failure report gives it; empty on success and when killed.
    QString error() const { return updateFailureText(errorCode(), result().detail); }
    // Set when the error was the service asking for time (503/429 with Retry-After).
    const std::optional<ServiceBusy> &serviceBusy() const { return m_serviceBusy; }

Q_SIGNALS:
    // The attempt has moved on to another stage (journalled with a failure).
    void stageEntered(UpdateStage stage);

protected:
    // Ends the job with success; only the first end counts.
    void finish() { finishWith(0); }
    // Ends the job as failed; `detail` is what the code's text carries after its fixed part.
    void finish(UpdateError code, const QString &detail = QString()) { finishWith(int(code), detail); }
    // Ends the job with an error that is the service asking for time.
    void finishServiceBusy(UpdateError code, const QString &detail, const ServiceBusy &busy);

private:
    std::optional<ServiceBusy> m_serviceBusy;
};
