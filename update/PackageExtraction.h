#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The rules for unpacking the full update package into the staging folder (the
// archive program itself runs in PackageUnpack), and what is found there afterwards.
namespace PackageExtraction {

// True when an archive entry name may be unpacked below the staging folder: a safe
// relative path, optionally ending in "/" (a folder).
bool isSafeEntryName(const QString &name);

// The archive program's two listings (plain: one name per line; long: the same
// entries in the same order with their types): false when an entry could leave the
// folder (an unsafe name, or an entry that is neither a file nor a folder: links,
// devices, pipes) or the listings disagree. `errorText` says why.
bool checkListing(const QByteArray &names, const QByteArray &details, QString *errorText);

// What the program left: nothing but plain files and folders. `errorText` names the
// first other entry.
bool checkUnpacked(const QString &stagingDir, QString *errorText);

// Every regular, non-hidden file below `stagingDir`, outside hidden folders, as a path
// relative to it with "/" separators, in the order the folder walk gives them.
QStringList stagedFiles(const QString &stagingDir);

} // namespace PackageExtraction
