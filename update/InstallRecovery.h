#pragma once

#include <QString>

// The client's side of an installation by the external updater, at the very start of
// the client: an install that was cut short (power cut, killed updater) is made whole
// before anything reads the application folder, and the updater's outcome record of the
// last install is journalled once.
namespace InstallRecovery {

enum class Outcome {
    NothingToDo, // no unfinished install
    Recovered,   // the updater made the installation whole (exit code 0)
    Failed,      // the updater ran but could not make it whole
    NotStarted,  // no updater beside the program, or its copy could not be made or started
    TimedOut,    // still running at the time limit: stopped; the next start tries again
    Deferred,    // another updater held the work folder for the whole lock wait: the next start tries again
};

constexpr int kRecoveryTimeoutMs = 60000;
// How long the start waits when another updater holds the work folder (one stuck there
// would otherwise cost every start the updater's own wait for the lock).
constexpr int kLockWaitMs = 2000;

// The updater's work folder: the application folder's sibling named after it plus ".update".
QString workFolder(const QString &appDir);
// True when the updater left an unfinished install (its journal is there).
bool hasUnfinishedInstall(const QString &appDir);
// An updater holds the installation's work folder: it is replacing files right now.
bool installUnderWay(const QString &appDir);

// When an install is unfinished: copies the updater from the application folder into a
// folder of its own under tempDir, runs it in its recovery form and waits for it, at most
// timeoutMs, or at most lockWaitMs when another updater holds the work folder as it
// starts (a committed install's updater lets ours end at once; any other is waited for
// no longer). Blocks; meant for the start, before anything is shown. Journals one line
// whenever there was something to do. Copies that earlier starts left are swept first.
Outcome recoverUnfinishedInstall(const QString &appDir, const QString &tempDir, int timeoutMs = kRecoveryTimeoutMs,
                                 int lockWaitMs = kLockWaitMs);

// Removes the folders of updater copies under tempDir whose process has gone (a start
// killed while it waited leaves its copy); keeps those still running. Journals one line
// when it removed any; the number removed.
int sweepRecoveryCopies(const QString &tempDir);

// Reads and deletes the updater's outcome record and journals one line
// "[ota] last install: outcome=… files=… reason=…"; nothing when there is none.
void journalLastInstall(const QString &resultPath);
// The outcome record in the per-user data folder.
QString resultFilePath();

// Both, with the running program's folders. True when the recovery put another program
// file in place of the running one (an install undone under the new program it had
// started): the start must then go on as the program now installed.
bool runAtStartup();

} // namespace InstallRecovery
