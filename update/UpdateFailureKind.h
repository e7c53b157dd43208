#pragma once

#include "update/UpdateError.h"

#include <QString>

// Whose fault a failed attempt was, which decides what follows it. Only an install that
// the external updater refused or rolled back says something about the version itself
// and counts toward skipping it; every other kind passes (a bad minute of the network,
// a busy service, a full disk) and the next starts back off instead.
enum class UpdateFailureKind {
    Network, // the transfer: time-out, connection, error status, a short, cut or wrong body
    Service, // the service asked for time (503/429 with Retry-After)
    Local,   // this machine: the scan, the disk, the updater's copy or start
    Package, // the package's content: not unpacked, unsafe, incomplete
    Install, // the updater refused the staged files or rolled them back
};

UpdateFailureKind updateFailureKind(UpdateError code);
// "network", "service", "local", "package" or "install": the journal's and the state
// file's "kind".
QString updateFailureKindName(UpdateFailureKind kind);
// True for the one kind that counts toward skipping a version.
constexpr bool countsAgainstVersion(UpdateFailureKind kind)
{
    return kind == UpdateFailureKind::Install;
}
