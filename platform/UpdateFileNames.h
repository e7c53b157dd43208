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
// Inside the work folder: the lock that lets one updater run at a time, the install
// journal (an unfinished install exists exactly when it exists) and the backup folder
// that holds the replaced files until the install is over.
const char *updateLockFileName();
const char *updateJournalFileName();
const char *updateBackupFolderName();

// In the per-user data folder (beside the client's update.log): the updater's own log
// and the outcome record the client reads, journals and deletes at its next start.
const char *updaterLogFileName();
const char *updaterResultFileName();

// The first argument of the updater's recovery form:
// update --recover <application folder> <program file name>
const char *updaterRecoverOption();

} // namespace platform
