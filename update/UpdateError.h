#pragma once

#include <QString>

// Why a step of an update attempt failed. The code is what the steps end with; the
// text the failure report gives (the journal's "reason=", the state file's "reason")
// comes from updateErrorText() alone. A failure's detail is what its text carries
// after that fixed part, and is empty for the codes whose text is fixed.
enum class UpdateError {
    None = 0,
    SilentTimeout,         // the attempt did not reach the handoff in time
    ScanFailed,            // detail: the scan's error
    FileDownloadFailed,    // detail: "（transfer error）: path"
    FileDigestMismatch,    // detail: the file's path
    FileNotReplaced,       // detail: the file's path (its old copy stays)
    FileNotWritten,        // detail: the file's path
    PackageFileNotCreated, // the package's download file
    PackageDownloadFailed, // detail: "（transfer error）"
    PackageNotReadable,
    PackageDigestMismatch,
    PackageNotUnpacked,    // the archive program's reason is journalled apart
    PackageIncomplete,     // the main program is not at the top of the package
    ListNotWritten,        // the list of staged files for the updater
    UpdaterNotCopied,
    UpdaterNotStarted,
    // The archive program's own failures, journalled by the full delivery.
    ArchiveProgramFailed,  // detail: the program's error text
    ArchiveTimedOut,
    ArchiveUnsafe,         // detail: the refused entry or the inconsistency
};

// The fixed part of the failure's text; empty for None.
QString updateErrorText(UpdateError code);
// The whole text of a failure: the fixed part followed by the detail.
QString updateFailureText(UpdateError code, const QString &detail);
// The detail of a download failure: the transfer's error text and, for one file of
// the incremental mode, the file's path.
QString updateTransferDetail(const QString &errorText, const QString &path = QString());
