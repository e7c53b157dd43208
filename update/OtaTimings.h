#pragma once

#include "update/UpdateDeferral.h"

// The self-update's time constants. The product uses these values; tests pass
// shortened ones to OtaUpdater at construction.
struct OtaTimings
{
    // How often one step of a delivery is tried, and the pause before every try after
    // the first. `tries` counts every request the step makes, the first included: 4 is
    // the first request and 3 more.
    struct Retry
    {
        int tries = 1;
        int pauseMs = 0;

        // After `failedTries` failed tries: whether the step may go again.
        constexpr bool allowsAnother(int failedTries) const { return failedTries < tries; }
        // The time a step that uses all its tries spends pausing.
        constexpr int pausesMs() const { return (tries - 1) * pauseMs; }
    };

    // How long the manifest transfer may go without any data moving. The check makes
    // one request per start; a failed one defers the next starts instead (deferral).
    int manifestTransferTimeoutMs = 10000;
    // A check that takes longer than this (or times out) is journalled, and the next
    // start does not wait for its check: that one runs in the background.
    int slowCheckMs = 3000;
    // From the update decision to the handoff; past it the attempt has failed. Every
    // retry below happens within this limit: at most half of it may go to pauses, so
    // that the tries themselves keep the rest.
    int silentTimeoutMs = 25000;
    // Each file of the delta, whether its transfer or its digest failed: 4 tries,
    // 1.5 s apart (4.5 s of pauses at most).
    Retry fileRetry{4, 1500};
    // The package transfer: 3 tries, 2 s apart (4 s of pauses at most).
    Retry packageRetry{3, 2000};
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

static_assert(OtaTimings().fileRetry.pausesMs() <= OtaTimings().silentTimeoutMs / 2
                  && OtaTimings().packageRetry.pausesMs() <= OtaTimings().silentTimeoutMs / 2,
              "the retry pauses must leave the tries most of the silent limit");
