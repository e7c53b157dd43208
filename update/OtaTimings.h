#pragma once

#include "update/UpdateDeferral.h"

// The self-update's time constants. The product uses these values; tests pass
// shortened ones to OtaUpdater at construction.
struct OtaTimings
{
    // How long the manifest transfer may go without any data moving.
    int manifestTransferTimeoutMs = 10000;
    // From the update decision to the handoff; past it the attempt has failed.
    int silentTimeoutMs = 25000;
    // Pause before a file is fetched again, and before the next package attempt.
    int fileRetryPauseMs = 1500;
    int packageRetryPauseMs = 2000;
    // How long a file or the package transfer may go without any data moving.
    int fileTransferTimeoutMs = 30000;
    int packageTransferTimeoutMs = 60000;
    // Each run of the archive program (two listings, the extraction).
    int archiveTimeLimitMs = 120000;
    // From the updater's start to the end of the process.
    int exitDelayMs = 600;
    // How long a busy service or failed checks keep the next starts from asking again.
    UpdateDeferral::Policy deferral;
};
