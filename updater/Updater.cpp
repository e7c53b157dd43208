#include "updater/Updater.h"

#include "platform/InstallFiles.h"
#include "platform/InstallLock.h"
#include "platform/ProcessWatch.h"
#include "platform/SafeRelativePath.h"
#include "platform/UpdateFileNames.h"
#include "platform/UserDataFolder.h"
#include "updater/ResultRecord.h"
#include "updater/UpdateList.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace {

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Measures one step for its log line.
class StepClock
{
public:
    StepClock() : m_start(nowMs()) {}
    long long elapsed() const { return nowMs() - m_start; }

private:
    long long m_start;
};

std::string comparable(const std::string &path)
{
    return platform::relativePathKey(platform::normalizedPath(path), platform::fileNamesIgnoreCase());
}

// Whether inner is outer itself or lies below it.
bool isWithin(const std::string &inner, const std::string &outer)
{
    const std::string a = comparable(inner);
    const std::string b = comparable(outer);
    if (a == b)
        return true;
    const std::string prefix = b.back() == '/' ? b : b + "/";
    return a.compare(0, prefix.size(), prefix) == 0;
}

// Releases the lock and removes the work folder when it is empty, on every way out.
class WorkFolderGuard
{
public:
    WorkFolderGuard(platform::InstallLock &lock, std::string folder) : m_lock(lock), m_folder(std::move(folder)) {}
    ~WorkFolderGuard()
    {
        m_lock.release();
        unsigned long ignored = 0;
        platform::removeEmptyFolder(m_folder, &ignored);
    }

private:
    platform::InstallLock &m_lock;
    std::string m_folder;
};

} // namespace

Updater::Updater(const UpdaterTimings &timings, Installer::Checkpoint checkpoint)
    : m_timings(timings)
    , m_checkpoint(std::move(checkpoint))
    , m_dataFolder(platform::normalizedPath(platform::userDataFolder()))
    , m_log(m_dataFolder)
    , m_startMs(nowMs())
{
}

int Updater::run(const std::vector<std::string> &arguments)
{
    const CommandLine line = CommandLine::parse(arguments);
    if (line.form == CommandLine::Form::Bad) {
        std::string shown;
        for (const std::string &argument : arguments)
            shown += " \"" + argument + "\"";
        m_log.write("command line refused (" + line.problem + "):" + shown);
        return BadCommandLine;
    }
    if (line.form == CommandLine::Form::Recover)
        return recoverOnly(line);
    return install(line);
}

void Updater::record(const std::string &outcome, const std::string &reason, int files)
{
    if (!ResultRecord::write(m_dataFolder, outcome, reason, files))
        m_log.write("cannot write the outcome record in " + m_dataFolder);
    m_log.write("outcome: " + outcome + (reason.empty() ? std::string() : " - " + reason) + " (" + std::to_string(files)
                + " files, " + std::to_string(nowMs() - m_startMs) + " ms in all)");
}

bool Updater::validate(const CommandLine &line, std::vector<std::string> *entries, std::string *reason,
                       unsigned long *error)
{
    *error = 0;
    if (platform::pathKind(line.stagingFolder, error) != platform::PathKind::Folder) {
        *reason = "staging folder does not exist: " + line.stagingFolder;
        return false;
    }
    if (platform::pathKind(line.appFolder, error) != platform::PathKind::Folder) {
        *reason = "application folder does not exist: " + line.appFolder;
        return false;
    }
    // The staging folder is removed after the install: it must be neither the
    // application folder nor around or inside it.
    if (isWithin(line.stagingFolder, line.appFolder) || isWithin(line.appFolder, line.stagingFolder)) {
        *reason = "staging folder and application folder overlap";
        return false;
    }
    bool same = false;
    if (!platform::sameVolume(line.stagingFolder, line.appFolder, &same, error)) {
        *reason = "cannot tell the volumes of the staging and application folders";
        return false;
    }
    if (!same) {
        *reason = "staging folder is not on the volume of the application folder";
        return false;
    }
    std::string content;
    if (platform::pathKind(line.listFile, error) != platform::PathKind::File
        || !platform::readWholeFile(line.listFile, &content, error)) {
        *reason = "cannot read the list file " + line.listFile;
        return false;
    }
    if (!UpdateList::parse(content, platform::fileNamesIgnoreCase(), entries, reason))
        return false;
    for (const std::string &entry : *entries) {
        const platform::PathKind staged = platform::pathKind(platform::joinPath(line.stagingFolder, entry), error);
        if (staged != platform::PathKind::File) {
            *reason = staged == platform::PathKind::Missing ? "staged file is missing: " + entry
                                                             : "staged entry is not a regular file: " + entry;
            return false;
        }
        // Every folder on the way to the target is a real folder (no link leads out),
        // and the target is a file or nothing.
        std::size_t slash = 0;
        while ((slash = entry.find('/', slash)) != std::string::npos) {
            const std::string prefix = entry.substr(0, slash++);
            const platform::PathKind kind = platform::pathKind(platform::joinPath(line.appFolder, prefix), error);
            if (kind != platform::PathKind::Folder && kind != platform::PathKind::Missing) {
                *reason = "not a folder in the application folder: " + prefix;
                return false;
            }
        }
        const platform::PathKind target = platform::pathKind(platform::joinPath(line.appFolder, entry), error);
        if (target != platform::PathKind::File && target != platform::PathKind::Missing) {
            *reason = "installed entry is not a regular file: " + entry;
            return false;
        }
    }
    *error = 0;
    return true;
}

bool Updater::waitForClient(const CommandLine &line)
{
    StepClock clock;
    const std::string expected = platform::joinPath(line.appFolder, line.programName);
    const std::string pid = std::to_string(line.clientPid);
    platform::ProcessWatch client;
    std::string image;
    unsigned long error = 0;
    switch (client.open(line.clientPid, expected, &image, &error)) {
    case platform::ProcessWatch::OpenResult::Gone:
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " has ended");
        return true;
    case platform::ProcessWatch::OpenResult::OtherProgram:
        m_log.step("wait", true, error, clock.elapsed(),
                   "pid " + pid + " is " + (image.empty() ? "not ours" : image) + ", not " + expected
                       + ": neither waited for nor ended");
        return true;
    case platform::ProcessWatch::OpenResult::Failed:
        m_log.step("wait", true, error, clock.elapsed(), "cannot look at pid " + pid + ": not waited for");
        return true;
    case platform::ProcessWatch::OpenResult::Opened:
        break;
    }
    if (client.waitForExit(m_timings.clientExitMs)) {
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " ended");
        return true;
    }
    if (!client.terminate(&error)) {
        m_log.step("wait", false, error, clock.elapsed(),
                   "client pid " + pid + " still running and cannot be ended: nothing installed");
        return false;
    }
    m_log.write("wait: client pid " + pid + " still running after " + std::to_string(m_timings.clientExitMs)
                + " ms: terminated");
    if (client.waitForExit(m_timings.terminatedExitMs)) {
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " ended after termination");
        return true;
    }
    m_log.step("wait", false, 0, clock.elapsed(),
               "client pid " + pid + " still running after termination: nothing installed");
    return false;
}

bool Updater::preflight(const CommandLine &line, const std::vector<std::string> &entries,
                        const std::string &workFolder, InstallJournal *journal, std::string *reason,
                        unsigned long *error)
{
    *error = 0;
    journal->appFolder = line.appFolder;
    journal->stagingFolder = line.stagingFolder;
    journal->programName = line.programName;

    // Staged data on the disk before anything refers to it.
    std::vector<std::string> stagedPaths;
    for (const std::string &entry : entries)
        stagedPaths.push_back(platform::joinPath(line.stagingFolder, entry));
    std::vector<std::string> held;
    std::string failed;
    if (!platform::flushFiles(stagedPaths, &held, &failed, error)) {
        *reason = "cannot flush staged file " + failed;
        return false;
    }
    for (const std::string &path : held)
        m_log.write("preflight: staged file " + path + " held by another program, not flushed");

    const std::string programKey = platform::relativePathKey(line.programName, platform::fileNamesIgnoreCase());
    std::vector<InstallJournal::Entry> planned;
    InstallJournal::Entry program;
    bool hasProgram = false;
    std::set<std::string> probeFolders{workFolder};
    std::set<std::string> folderSet;
    for (const std::string &entry : entries) {
        const std::string target = platform::joinPath(line.appFolder, entry);
        InstallJournal::Entry planEntry{entry, platform::pathKind(target, error) == platform::PathKind::File};
        if (planEntry.existed && !platform::prepareForMove(target, error)) {
            if (!platform::isTransientFileError(*error)) {
                *reason = "installed file cannot be moved: " + entry;
                return false;
            }
            // A scanner's hold is retried when the file is moved.
            m_log.write("preflight: " + entry + " held by another program, err=" + std::to_string(*error));
        }
        // Staged files come as plain data (a download keeps no mode): the new content takes
        // the permissions of the file it replaces, so that the program stays executable.
        if (planEntry.existed
            && !platform::copyPermissions(target, platform::joinPath(line.stagingFolder, entry), error)) {
            *reason = "staged file cannot take the installed file's permissions: " + entry;
            return false;
        }
        // Folders to create, parents first; the probe goes into the deepest one there is.
        std::string probe = line.appFolder;
        std::size_t slash = 0;
        while ((slash = entry.find('/', slash)) != std::string::npos) {
            const std::string prefix = entry.substr(0, slash++);
            const std::string folder = platform::joinPath(line.appFolder, prefix);
            if (platform::pathKind(folder, error) == platform::PathKind::Folder) {
                probe = folder;
            } else if (folderSet.insert(prefix).second) {
                journal->newFolders.push_back(prefix);
            }
        }
        probeFolders.insert(probe);
        if (!hasProgram && platform::relativePathKey(entry, platform::fileNamesIgnoreCase()) == programKey) {
            program = planEntry;
            hasProgram = true;
        } else {
            planned.push_back(planEntry);
        }
    }
    // The program last: until it is in place, the old one is what a user would start.
    if (hasProgram)
        planned.push_back(program);
    journal->entries = planned;

    for (const std::string &folder : probeFolders) {
        if (!platform::probeFolder(folder, error)) {
            *reason = "cannot create files in " + folder;
            return false;
        }
    }
    bool same = false;
    if (!platform::sameVolume(workFolder, line.appFolder, &same, error) || !same) {
        *reason = "work folder is not on the volume of the application folder";
        return false;
    }
    // Renames within one volume take no room for file data; the journal, new folders
    // and backup folder entries need a little.
    std::uint64_t available = 0;
    const std::uint64_t needed = 1048576 + 4096 * (entries.size() + journal->newFolders.size());
    if (!platform::freeSpace(line.appFolder, &available, error)) {
        *reason = "cannot tell the free space of the application volume";
        return false;
    }
    if (available < needed) {
        *reason = "not enough free space on the application volume (" + std::to_string(available) + " bytes)";
        return false;
    }
    *error = 0;
    return true;
}

bool Updater::startProgram(const std::string &appFolder, const std::string &programName,
                           platform::ProcessWatch *watch)
{
    StepClock clock;
    unsigned long error = 0;
    const bool started = watch->start(platform::joinPath(appFolder, programName), appFolder, &error);
    m_log.step("restart", started, error, clock.elapsed(),
               (started ? "pid " + std::to_string(watch->pid()) + ", " : std::string()) + std::to_string(nowMs() - m_startMs)
                   + " ms after the updater started");
    return started;
}

void Updater::rollBackAndRestart(Installer &installer, const CommandLine &line, const std::string &reason)
{
    StepClock clock;
    unsigned long error = 0;
    if (!installer.saveJournal(InstallJournal::State::RollingBack, &error))
        m_log.write("roll back: cannot mark the journal, err=" + std::to_string(error));
    const bool whole = installer.rollBack(&error);
    if (whole && !installer.finish(&error))
        m_log.write("roll back: cannot remove the backups, err=" + std::to_string(error));
    m_log.step("roll back", whole, whole ? 0 : error, clock.elapsed(),
               whole ? "old version restored" : "old version not whole: the next start finishes the rollback");
    platform::ProcessWatch old;
    startProgram(line.appFolder, line.programName, &old);
    record("rolled-back", reason, static_cast<int>(installer.journal().entries.size()));
}

bool Updater::recover(const std::string &appFolder, const std::string &workFolder)
{
    StepClock clock;
    unsigned long error = 0;
    const std::string journalPath = platform::joinPath(workFolder, platform::updateJournalFileName());
    const std::string backupFolder = platform::joinPath(workFolder, platform::updateBackupFolderName());
    if (platform::pathKind(journalPath, &error) == platform::PathKind::Missing) {
        // Without a journal nothing is unfinished; backups left are leftovers.
        if (platform::pathKind(backupFolder, &error) != platform::PathKind::Missing) {
            const bool removed = platform::removeTree(backupFolder, &error);
            m_log.step("recover", removed, removed ? 0 : error, clock.elapsed(), "removed leftover backups");
            return removed;
        }
        return true;
    }
    std::string text;
    InstallJournal journal;
    if (!platform::readWholeFile(journalPath, &text, &error) || !InstallJournal::parse(text, &journal)) {
        m_log.step("recover", false, error, clock.elapsed(), "journal cannot be read: " + journalPath);
        return false;
    }
    if (comparable(journal.appFolder) != comparable(appFolder)) {
        m_log.step("recover", false, 0, clock.elapsed(), "journal is for another folder: " + journal.appFolder);
        return false;
    }
    Installer installer(journal, workFolder, m_log, m_timings);
    bool whole;
    std::string done;
    if (journal.state == InstallJournal::State::Committed) {
        whole = installer.finish(&error);
        done = "finished the install of " + std::to_string(journal.entries.size()) + " files";
    } else {
        if (journal.state == InstallJournal::State::Applying
            && !installer.saveJournal(InstallJournal::State::RollingBack, &error))
            m_log.write("recover: cannot mark the journal, err=" + std::to_string(error));
        whole = installer.rollBack(&error) && installer.finish(&error);
        done = "undid the install of " + std::to_string(journal.entries.size()) + " files";
    }
    m_log.step("recover", whole, whole ? 0 : error, clock.elapsed(), whole ? done : "installation not whole");
    if (whole)
        record(journal.state == InstallJournal::State::Committed ? "ok" : "rolled-back",
               journal.state == InstallJournal::State::Committed ? "" : "install cut short, old version restored",
               static_cast<int>(journal.entries.size()));
    return whole;
}

int Updater::recoverOnly(const CommandLine &line)
{
    m_log.write("start: recovery of " + line.appFolder);
    StepClock clock;
    const std::string workFolder = platform::updateWorkFolder(line.appFolder);
    unsigned long error = 0;
    if (platform::pathKind(workFolder, &error) == platform::PathKind::Missing) {
        m_log.step("recover", true, 0, clock.elapsed(), "nothing to recover");
        return Done;
    }
    const std::string journalPath = platform::joinPath(workFolder, platform::updateJournalFileName());
    platform::InstallLock lock;
    platform::InstallLock::Result locked;
    // An updater still at work there finishes first, unless its install is committed: then
    // the installation is whole (the new version) and that updater only watches the program
    // it restarted, which may well be the client asking now.
    while ((locked = lock.acquire(platform::joinPath(workFolder, platform::updateLockFileName()), &error))
           == platform::InstallLock::Result::HeldByOther) {
        std::string text;
        InstallJournal journal;
        unsigned long ignored = 0;
        if (platform::readWholeFile(journalPath, &text, &ignored) && InstallJournal::parse(text, &journal)
            && journal.state == InstallJournal::State::Committed) {
            m_log.step("recover", true, 0, clock.elapsed(), "install committed, its updater is finishing it");
            return Done;
        }
        if (clock.elapsed() >= m_timings.recoverLockWaitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (locked != platform::InstallLock::Result::Acquired) {
        unsigned long ignored = 0;
        // The updater at work has finished and removed its work folder: nothing is left to do.
        if (platform::pathKind(journalPath, &ignored) == platform::PathKind::Missing) {
            m_log.step("recover", true, 0, clock.elapsed(), "the updater at work has finished");
            return Done;
        }
        m_log.step("lock", false, error, clock.elapsed(), "cannot lock " + workFolder);
        return NotDone;
    }
    WorkFolderGuard guard(lock, workFolder);
    return recover(line.appFolder, workFolder) ? Done : NotDone;
}

int Updater::install(const CommandLine &line)
{
    m_log.write("start: client pid " + std::to_string(line.clientPid) + ", staging " + line.stagingFolder
                + ", application " + line.appFolder + ", program " + line.programName + ", list " + line.listFile);

    // 1. Validation touches nothing; a refusal is acted on once the client is gone.
    StepClock validateClock;
    std::vector<std::string> entries;
    std::string refusal;
    unsigned long error = 0;
    const bool valid = validate(line, &entries, &refusal, &error);
    m_log.step("validate", valid, error, validateClock.elapsed(),
               valid ? std::to_string(entries.size()) + " files" : refusal);

    // 2. One updater at a time.
    StepClock lockClock;
    const std::string workFolder = platform::updateWorkFolder(line.appFolder);
    platform::InstallLock lock;
    platform::InstallLock::Result locked = platform::InstallLock::Result::Failed;
    if (platform::makeFolder(workFolder, &error))
        locked = lock.acquire(platform::joinPath(workFolder, platform::updateLockFileName()), &error);
    if (locked == platform::InstallLock::Result::HeldByOther) {
        m_log.step("lock", false, error, lockClock.elapsed(), "another updater is at work: nothing done");
        return AnotherUpdater;
    }
    if (locked != platform::InstallLock::Result::Acquired) {
        m_log.step("lock", false, error, lockClock.elapsed(), "cannot lock " + workFolder);
        if (valid) {
            refusal = "cannot lock the work folder";
            error = 0;
        }
    } else {
        m_log.step("lock", true, 0, lockClock.elapsed());
    }
    WorkFolderGuard guard(lock, workFolder);

    // What an earlier run left is finished or undone before anything else.
    const bool locking = locked == platform::InstallLock::Result::Acquired;
    bool ready = valid && locking;
    if (locking && !recover(line.appFolder, workFolder) && ready) {
        refusal = "an earlier install could not be finished";
        ready = false;
    }

    // 3. The client goes first; while it runs nothing is touched.
    if (!waitForClient(line)) {
        record("refused", "the client did not end", static_cast<int>(entries.size()));
        return NotDone;
    }
    if (!ready) {
        platform::ProcessWatch old;
        startProgram(line.appFolder, line.programName, &old);
        record("refused", refusal, static_cast<int>(entries.size()));
        return NotDone;
    }

    // 4. Pre-flight.
    StepClock preflightClock;
    InstallJournal journal;
    std::string reason;
    const bool fit = preflight(line, entries, workFolder, &journal, &reason, &error);
    m_log.step("preflight", fit, error, preflightClock.elapsed(),
               fit ? std::to_string(journal.newFolders.size()) + " new folders" : reason);
    if (!fit) {
        platform::ProcessWatch old;
        startProgram(line.appFolder, line.programName, &old);
        record("refused", reason, static_cast<int>(entries.size()));
        return NotDone;
    }

    // 5. The journal, then the moves.
    Installer installer(journal, workFolder, m_log, m_timings, m_checkpoint);
    StepClock journalClock;
    const bool journaled = installer.saveJournal(InstallJournal::State::Applying, &error);
    m_log.step("journal", journaled, error, journalClock.elapsed(), installer.journalPath());
    if (!journaled) {
        unsigned long ignored = 0;
        platform::removeFile(installer.journalPath(), &ignored);
        platform::ProcessWatch old;
        startProgram(line.appFolder, line.programName, &old);
        record("refused", "cannot write the install journal", static_cast<int>(entries.size()));
        return NotDone;
    }
    if (m_checkpoint)
        m_checkpoint("journal");
    StepClock applyClock;
    const bool applied = installer.apply(&reason, &error);
    m_log.step("apply", applied, error, applyClock.elapsed(),
               applied ? std::to_string(installer.filesMoved()) + " files in place" : reason);
    if (!applied) {
        rollBackAndRestart(installer, line, reason + " (err=" + std::to_string(error) + ")");
        return NotDone;
    }

    // 6. Commit: from here a cut is finished, not undone.
    StepClock commitClock;
    const bool committed = installer.saveJournal(InstallJournal::State::Committed, &error);
    m_log.step("commit", committed, error, commitClock.elapsed());
    if (!committed) {
        rollBackAndRestart(installer, line, "cannot mark the install committed (err=" + std::to_string(error) + ")");
        return NotDone;
    }
    if (m_checkpoint)
        m_checkpoint("commit");

    // 7. Restart, and 8. watch the new version's first seconds.
    platform::ProcessWatch program;
    if (!startProgram(line.appFolder, line.programName, &program)) {
        rollBackAndRestart(installer, line, "the new version cannot be started");
        return NotDone;
    }
    StepClock healthClock;
    int exitCode = 0;
    if (program.waitForExit(m_timings.healthMs, &exitCode) && exitCode != 0) {
        m_log.step("health", false, static_cast<unsigned long>(exitCode), healthClock.elapsed(),
                   "the new version exited with code " + std::to_string(exitCode));
        rollBackAndRestart(installer, line, "the new version exited with code " + std::to_string(exitCode));
        return NotDone;
    }
    m_log.step("health", true, 0, healthClock.elapsed(), "new version running or ended with code 0");

    StepClock cleanClock;
    const bool cleaned = installer.finish(&error);
    m_log.step("clean up", cleaned, error, cleanClock.elapsed());
    record("ok", "", static_cast<int>(entries.size()));
    return Done;
}
