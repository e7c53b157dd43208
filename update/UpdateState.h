#pragma once

#include "update/UpdateDeferral.h"

#include <QString>

// ota_state.json in the application-data folder. It keeps:
// - the record of the last attempt that failed or was handed to the updater ("version",
//   "failCount", "lastAttempt", "stage", "reason", "kind"): for diagnosis, it blocks nothing;
// - the failed installs of one version ("installFailures"): the updater refused or rolled
//   back what was staged. After kInstallFailuresToSkip of them the version is skipped
//   until a manifest with a higher serial offers it again;
// - the install handed to the updater and not yet seen through ("pendingInstall");
// - the highest manifest serial accepted, and when the next start may ask again.
// Unreadable or malformed content counts as no record; each writer keeps what the
// others wrote, so that files of earlier versions of the program still load.

QString updateStatePath();

constexpr int kInstallFailuresToSkip = 3;

// A version's install (or a version handed off), with the serial of the manifest that
// offered it (-1: the manifest had none).
struct VersionAttempt
{
    QString version;
    int count = 0;
    qint64 serial = -1;
};

// True when the state file has kInstallFailuresToSkip failed installs of exactly this
// version, recorded under a manifest serial not below `serial`.
bool isBlocked(const QString &version, qint64 serial);

// Replaces the record of the last attempt: its "failCount" is the previous one plus one
// when the file named the same version, else 1. `kind` is left out when empty. Creates
// the folder; a file that cannot be written loses the record silently.
void writeUpdateRecord(const QString &version, const QString &stage, const QString &reason,
                       const QString &kind = QString());

// The failed installs recorded (count 0 when none).
VersionAttempt storedInstallFailures();
// One more failed install of `version` under `serial`: counted on when the record names
// the same version, else from 1. The count after it.
int addInstallFailure(const QString &version, qint64 serial);
// Forgets the failed installs (a higher serial offers the version anew).
void clearInstallFailures();

// The handoff about to start the updater for this version.
void storePendingInstall(const QString &version, qint64 serial);
// The install handed off and not yet seen through, removed from the file (count 0: none).
VersionAttempt takePendingInstall();

// The highest "serial" of a manifest accepted so far; -1 when none.
qint64 acceptedSerial();
void storeAcceptedSerial(qint64 serial);

// When the next start may ask again ("deferredUntil", "deferredBy", "backoffFailures").
UpdateDeferral storedDeferral();
// A deferral that isNone() removes the members.
void storeDeferral(const UpdateDeferral &deferral);
