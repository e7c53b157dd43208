#pragma once

#include <QtGlobal>

// How long the last start's manifest check took, kept so that a start after a slow or
// timed-out check does not wait for the check again: it runs in the background instead
// (staged now, installed at the next start). A fast check clears it.
namespace CheckPace {

// The last check took longer than `slowMs` (or did not end before its process did).
bool lastCheckWasSlow(int slowMs);
// Stores the time the check took (so far, when it is still running).
void storeCheckTime(qint64 elapsedMs);

} // namespace CheckPace
