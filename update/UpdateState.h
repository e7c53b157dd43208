#pragma once

#include <QString>

// ota_state.json in the application-data folder: the last version for which an
// update attempt was recorded, and how often. A recorded version is never tried
// again automatically. Unreadable or malformed content counts as no record.

QString updateStatePath();

// True when the state file names exactly this version with a positive "failCount".
bool isBlocked(const QString &version);

// Replaces the state file with one record for version: its count is the previous
// one plus one when the file named the same version, else 1. Creates the folder;
// a file that cannot be written loses the record silently.
void writeUpdateRecord(const QString &version, const QString &stage, const QString &reason);
