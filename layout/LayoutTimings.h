#pragma once

#include <QtGlobal>

// The layout jobs' time limits: the product's by default, shorter in tests so that they
// need not wait minutes.
struct LayoutTimings
{
    // A run is stopped after this long; a process that ignores the stop is killed after
    // the kill delay. Removing a running job waits this long before killing.
    int runLimitMs = 900000;
    int killDelayMs = 5000;
    int cleanupWaitMs = 5000;
    // How long the kept LibreOffice process may stay idle.
    int officeIdleLimitMs = 5 * 60 * 1000;
    // The room the kept office needs on the disk of its folder to start (its profile,
    // a document's temporary copies); below it the job says so at once.
    qint64 officeMinFreeBytes = qint64(64) << 20;
};
