#pragma once

#include <QString>
#include <QStringList>

// Unpacking the full update package into the staging folder with the system's archive
// program, and what is found there afterwards.
namespace PackageExtraction {

// The archive program's time limit; the GUI thread waits for it.
constexpr int kTimeLimitMs = 120000;

// True when an archive entry name may be unpacked below the staging folder: a safe
// relative path, optionally ending in "/" (a folder).
bool isSafeEntryName(const QString &name);

// Unpacks `packageFile` into `stagingDir` (which must exist). The archive is listed
// first and refused as a whole when any entry could leave the folder: a name with
// "..", an absolute or drive path, or an entry that is neither a file nor a folder
// (symbolic and hard links, devices). After unpacking, anything in the folder that is
// not a plain file or folder fails the step too. On failure `errorText` says why: the
// program's own error text, or the refused entry. The folder is left for the caller
// to remove. Blocks for up to `timeLimitMs` per run of the program.
bool extract(const QString &packageFile, const QString &stagingDir, QString *errorText,
             int timeLimitMs = kTimeLimitMs);

// Every regular, non-hidden file below `stagingDir`, outside hidden folders, as a path
// relative to it with "/" separators, in the order the folder walk gives them.
QStringList stagedFiles(const QString &stagingDir);

} // namespace PackageExtraction
