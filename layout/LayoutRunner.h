#pragma once

#include "layout/LayoutCommand.h"
#include "layout/LayoutError.h"

#include <QString>

#include <optional>

class OfficeProcess;
struct LayoutJob;

// One way of laying a document out: a program that takes the job's document and
// folder, speaks the PREP line protocol and writes prep.json (LayoutProtocol). The
// job table asks its runners in a fixed order and runs a job with the first that
// is available; everything else about the run (upload, time limit, results) is the
// table's.
class LayoutRunner
{
public:
    virtual ~LayoutRunner() = default;

    // The program as a failed start names it.
    virtual QString name() const = 0;
    // Whether this runner can be used on this machine now.
    virtual bool available() const = 0;
    // The command for the job's current attempt, its program written out first;
    // nothing when that cannot be written.
    virtual std::optional<LayoutCommand> command(const LayoutJob &job) = 0;
    // The process kept between jobs, which follows every job's process; null when
    // each run stands alone.
    virtual OfficeProcess *keptProcess() const { return nullptr; }

    // A run on the given attempt ended by itself with this exit code: whether the
    // job is tried again on the next attempt. The runner logs why.
    virtual bool triesAgain(const QString &jobId, int attempt, int exitCode) const;
    // The job's last run, on the given attempt, has ended.
    virtual void lastRunEnded(const QString &jobId, int attempt) const;
    // Why command() gave nothing, and what the page is told; by default that the
    // program could not be written out.
    virtual LayoutError commandFailure(QString *detail) const;

protected:
    // Writes a compiled-in program to the application-data folder's "prep" folder
    // under its own name, whole; its path, or an empty string (logged).
    static QString writeOut(const QString &resource);
};
