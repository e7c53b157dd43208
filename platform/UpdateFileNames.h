#pragma once

#include <string>

namespace platform {

// File names the self-update works with; they differ between Windows and the
// other systems the shell is built for.

// The external updater in the application folder ("update.exe").
const char *updaterFileName();
// The shell's own program file, at the top of the application folder ("Orvex.exe").
const char *programFileName();
// The copy of the updater that is started from the temporary folder ("velmora_update.exe").
const char *updaterCopyFileName();

// The updater's work folder: the sibling of the application folder named after it with
// ".update" appended (".../app" -> ".../app.update"), on the same volume so that every
// step of an install is a rename. The path may use "/" or, on Windows, "\\"; a trailing
// separator is ignored.
std::string updateWorkFolder(const std::string &appFolder);
// What the client hands the updater: the staging folder, also a sibling of the
// application folder (".velmora_ota_staging"), and in it the list of files to install
// ("ota_delta.txt"). The full package is downloaded to the temporary folder as
// "velmora_ota_<version>.zip". The installer removes the staging and work folders with
// the program; the installed version is kept in the installer's uninstall entry
// (HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Marrowick). These names
// are defined once, for the installer too, in cmake/UpdateProtocolNames.cmake.
const char *updateStagingFolderName();
const char *updateListFileName();
std::string updatePackageFileName(const std::string &version);
const char *uninstallEntryName();
// Inside the work folder: the lock that lets one updater run at a time, the install
// journal (an unfinished install exists exactly when it exists) and the backup folder
// that holds the replaced files until the install is over.
const char *updateLockFileName();
const char *updateJournalFileName();
const char *updateBackupFolderName();
// Beside them: what the install moves aside and adds, written before the first change and
// checked on its own, so that the old version can be put back when the journal cannot be
// read.
const char *updateBackupManifestFileName();
// Where a rollback puts the new files it takes back before they are removed: a running
// program's file can be renamed on Windows, not replaced or removed.
const char *updateDiscardedFolderName();

// In the per-user data folder (beside the client's update.log): the updater's own log
// and the outcome record the client reads, journals and deletes at its next start.
const char *updaterLogFileName();
const char *updaterResultFileName();

// The first argument of the updater's recovery form:
// update --recover <application folder> <program file name>
const char *updaterRecoverOption();

} // namespace platform
