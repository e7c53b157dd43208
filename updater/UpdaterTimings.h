#pragma once

// Every time limit of the updater in one place. The product runs with these values; the
// updater's own tests shorten them through the separate test entry point
// (update_timed, main_timed.cpp), never through anything the product reads.
struct UpdaterTimings
{
    // How long the client may take to end after starting us, then how long it may
    // take to go once terminated.
    int clientExitMs = 30000;
    int terminatedExitMs = 5000;
    // Retries of a file held by a scanner: first pause, longest pause, and the time
    // spent retrying one file and all files.
    int retryFirstPauseMs = 50;
    int retryLongestPauseMs = 1000;
    int retryPerFileMs = 15000;
    int retryTotalMs = 60000;
    // How long the restarted new version must run before the backups go; an earlier
    // exit with a non-zero code rolls back.
    int healthMs = 10000;
    // Recovery form: how long to wait for an updater still at work on the folder.
    int recoverLockWaitMs = 45000;
};
