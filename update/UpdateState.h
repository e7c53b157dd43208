#pragma once

#include "update/UpdateDeferral.h"

#include <QString>

// ota_state.json in the application-data folder: the last version for which an
// update attempt was recorded, and how often. A recorded version is never tried
// again automatically. Unreadable or malformed content counts as no record.
// Beside the record it keeps the highest manifest serial accepted and when the next
// start may ask for an update again; each writer keeps what the others wrote.

QString updateStatePath();

// True when the state file names exactly this version with a positive "failCount".
bool isBlocked(const QString &version);

// Replaces the record with one for version: its count is the previous one plus one
// when the file named the same version, else 1. Creates the folder; a file that
// cannot be written loses the record silently.
void writeUpdateRecord(const QString &version, const QString &stage, const QString &reason);

// The highest "serial" of a manifest accepted so far; -1 when none.
qint64 acceptedSerial();
void storeAcceptedSerial(qint64 serial);

// When the next start may ask again ("deferredUntil", "deferredBy", "backoffFailures").
UpdateDeferral storedDeferral();
// A deferral that isNone() removes the members.
void storeDeferral(const UpdateDeferral &deferral);
