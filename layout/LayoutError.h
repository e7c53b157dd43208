#pragma once

#include <QString>

// How a layout job failed, as the job table reports it: the table's own findings and
// the codes that a layout program prints after "error=". What the page reads for each
// is the bridge's to say.
enum class LayoutError {
    None,
    // Another job's program is still running.
    Busy,
    // The layout program cannot be written out of the resources.
    ProgramUnavailable,
    // The program that runs the layout cannot be started.
    StartFailed,
    // The run was stopped at the run limit.
    TimedOut,
    // The run succeeded but left no prep.json.
    ResultMissing,
    // prep.json is not JSON, names no page map, or the page map is not there.
    ResultInvalid,
    // The run failed and nothing more specific is known.
    Failed,
    // The codes of the layout programs (LayoutProtocol).
    NoEngine,
    EngineBusy,
    OpenFailed,
    PrepFailed,
    UnsafeDocument,
    EngineCrashed,
    // The kept office cannot run: no room on the disk of its folder, its profile
    // cannot be written, or it ended by itself before the layout reached it.
    OfficeNoSpace,
    OfficeProfileUnwritable,
    OfficeEnded,
    // A code the programs may print that this build does not know.
    OtherReported,
};

// The error a program reports with this code; None for an empty code.
LayoutError reportedLayoutError(const QString &code);
