/*
 * Sorts the error codes of update steps into failure kinds and gives the kinds their recorded
 * names. The code alone never yields Service or Install: those two depend on knowledge a step's
 * error code does not carry, so a caller has to choose them itself.
 */
#include "update/UpdateFailureKind.h"

UpdateFailureKind updateFailureKind(UpdateError code)
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a code is added.
    switch (code) {
    case UpdateError::ScanFailed:
    case UpdateError::FileNotReplaced:
    case UpdateError::FileNotWritten:
    case UpdateError::PackageFileNotCreated:
    case UpdateError::PackageNotReadable:
    case UpdateError::ListNotWritten:
    case UpdateError::UpdaterNotCopied:
    case UpdateError::UpdaterNotStarted:
    case UpdateError::ArchiveProgramFailed:
    case UpdateError::ArchiveTimedOut:
        return UpdateFailureKind::Local;
    case UpdateError::PackageNotUnpacked:
    case UpdateError::PackageIncomplete:
    case UpdateError::ArchiveUnsafe:
        return UpdateFailureKind::Package;
    // A digest that differs is a body that came wrong: the store's, or the way's.
    case UpdateError::FileDigestMismatch:
    case UpdateError::PackageDigestMismatch:
    case UpdateError::FileDownloadFailed:
    case UpdateError::PackageDownloadFailed:
    case UpdateError::SilentTimeout:
    // None is no failure, yet it comes out as Network too; ask only about a real failure.
    case UpdateError::None:
        break;
    }
    return UpdateFailureKind::Network;
}

QString updateFailureKindName(UpdateFailureKind kind)
{
    switch (kind) {
    case UpdateFailureKind::Network:
        break;
    case UpdateFailureKind::Service:
        return QStringLiteral("service");
    case UpdateFailureKind::Local:
        return QStringLiteral("local");
    case UpdateFailureKind::Package:
        return QStringLiteral("package");
    case UpdateFailureKind::Install:
        return QStringLiteral("install");
    }
    // Also reached by a value outside the enum, so the name is never empty.
    return QStringLiteral("network");
}
