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
#include <functional>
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

// Runs a step on every way out of a scope.
class AtExit
{
public:
    explicit AtExit(std::function<void()> step) : m_step(std::move(step)) {}
    ~AtExit() { m_step(); }
    AtExit(const AtExit &) = delete;
    AtExit &operator=(const AtExit &) = delete;

private:
    std::function<void()> m_step;
};

// The last part of a path.
std::string lastPart(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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
    // Opened once, never through a link; every later step works inside these folders.
    if (!m_staging.open(line.stagingFolder, error)) {
        *reason = "staging folder does not exist or is not a folder: " + line.stagingFolder;
        return false;
    }
    if (!m_app.open(line.appFolder, error)) {
        *reason = "application folder does not exist or is not a folder: " + line.appFolder;
        return false;
    }
    // The staging folder is removed after the install: it must be neither the
    // application folder nor around or inside it.
    if (isWithin(line.stagingFolder, line.appFolder) || isWithin(line.appFolder, line.stagingFolder)) {
        *reason = "staging folder and application folder overlap";
        return false;
    }
    platform::InstallFolder::Facts stagingFacts, appFacts;
    if (!m_staging.facts(std::string(), &stagingFacts, error) || !m_app.facts(std::string(), &appFacts, error)) {
        *reason = "cannot tell the volumes of the staging and application folders";
        return false;
    }
    if (stagingFacts.volume != appFacts.volume) {
        *reason = "staging folder is not on the volume of the application folder";
        return false;
    }
    // Read through its folder, as a regular file only: a pipe or a link there is refused.
    std::string content;
    const std::string listFolder = platform::parentFolder(line.listFile);
    const std::string listName = line.listFile.substr(line.listFile.find_last_of("/\\") + 1);
    platform::InstallFolder listParent;
    const bool inStaging = comparable(listFolder) == comparable(line.stagingFolder);
    if ((!inStaging && !listParent.open(listFolder, error))
        || !(inStaging ? m_staging : listParent).readFile(listName, &content, error)) {
        *reason = "cannot read the list file " + line.listFile;
        return false;
    }
    if (!UpdateList::parse(content, platform::fileNamesIgnoreCase(), entries, reason))
        return false;
    for (const std::string &entry : *entries) {
        platform::InstallFolder::Facts staged;
        if (!m_staging.facts(entry, &staged, error)) {
            *reason = "staged entry lies behind a link or cannot be read: " + entry;
            return false;
        }
        if (staged.kind != platform::PathKind::File) {
            *reason = staged.kind == platform::PathKind::Missing ? "staged file is missing: " + entry
                                                                  : "staged entry is not a regular file: " + entry;
            return false;
        }
        if (staged.links != 1) {
            *reason = "staged file has more than one name: " + entry;
            return false;
        }
        // Every folder on the way to the target is a real folder (no link leads out),
        // and the target is a file or nothing.
        std::size_t slash = 0;
        while ((slash = entry.find('/', slash)) != std::string::npos) {
            const std::string prefix = entry.substr(0, slash++);
            platform::InstallFolder::Facts folder;
            if (!m_app.facts(prefix, &folder, error)
                || (folder.kind != platform::PathKind::Folder && folder.kind != platform::PathKind::Missing)) {
                *reason = "not a folder in the application folder: " + prefix;
                return false;
            }
        }
        platform::InstallFolder::Facts target;
        if (!m_app.facts(entry, &target, error)
            || (target.kind != platform::PathKind::File && target.kind != platform::PathKind::Missing)) {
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

bool Updater::preflight(const CommandLine &line, const std::vector<std::string> &entries, InstallJournal *journal,
                        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> *checked, std::string *reason,
                        unsigned long *error)
{
    *error = 0;
    journal->appFolder = line.appFolder;
    journal->stagingFolder = line.stagingFolder;
    journal->programName = line.programName;

    const std::string programKey = platform::relativePathKey(line.programName, platform::fileNamesIgnoreCase());
    std::vector<InstallJournal::Entry> planned;
    InstallJournal::Entry program;
    bool hasProgram = false;
    std::set<std::string> probeFolders{std::string()};
    std::set<std::string> folderSet;
    std::vector<int> modes;
    for (const std::string &entry : entries) {
        platform::InstallFolder::Facts target;
        if (!m_app.facts(entry, &target, error)
            || (target.kind != platform::PathKind::File && target.kind != platform::PathKind::Missing)) {
            *reason = "installed entry is not a regular file: " + entry;
            return false;
        }
        InstallJournal::Entry planEntry{entry, target.kind == platform::PathKind::File};
        if (planEntry.existed && !m_app.prepareForMove(entry, error)) {
            if (!platform::isTransientFileError(*error)) {
                *reason = "installed file cannot be moved: " + entry;
                return false;
            }
            // A scanner's hold is retried when the file is moved.
            m_log.write("preflight: " + entry + " held by another program, err=" + std::to_string(*error));
        }
        // Staged files come as plain data (a download keeps no mode): the new content takes
        // the access bits of the file it replaces, so that the program stays executable
        // (set-id bits of the old file are not handed to new content).
        modes.push_back(planEntry.existed ? static_cast<int>(target.mode & 0777) : -1);
        // Folders to create, parents first; the probe goes into the deepest one there is.
        std::string probe;
        std::size_t slash = 0;
        while ((slash = entry.find('/', slash)) != std::string::npos) {
            const std::string prefix = entry.substr(0, slash++);
            platform::InstallFolder::Facts folder;
            if (!m_app.facts(prefix, &folder, error)
                || (folder.kind != platform::PathKind::Folder && folder.kind != platform::PathKind::Missing)) {
                *reason = "not a folder in the application folder: " + prefix;
                return false;
            }
            if (folder.kind == platform::PathKind::Folder) {
                probe = prefix;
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

    // Staged data on the disk before anything refers to it, each file checked through the
    // handle that gives it its mode.
    std::vector<platform::InstallFolder::Facts> facts;
    std::vector<std::string> held;
    std::size_t failed = 0;
    if (!m_staging.prepareStagedFiles(entries, modes, &facts, &held, &failed, error)) {
        *reason = "staged file is not one plain file or cannot be flushed: " + entries[failed];
        return false;
    }
    for (const std::string &path : held)
        m_log.write("preflight: staged file " + path + " held by another program, not flushed");
    checked->clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
        (*checked)[entries[i]] = {facts[i].volume, facts[i].file};

    for (const std::string &folder : probeFolders) {
        if (!m_app.probe(folder, error)) {
            *reason = "cannot create files in " + m_app.pathOf(folder);
            return false;
        }
    }
    platform::InstallFolder::Facts workFacts, appFacts;
    if (!m_work.probe(std::string(), error) || !m_work.facts(std::string(), &workFacts, error)
        || !m_app.facts(std::string(), &appFacts, error) || workFacts.volume != appFacts.volume) {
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
    else if (whole)
        removeStagingFolder(line);
    m_log.step("roll back", whole, whole ? 0 : error, clock.elapsed(),
               whole ? "old version restored" : "old version not whole: the next start finishes the rollback");
    platform::ProcessWatch old;
    startProgram(line.appFolder, line.programName, &old);
    record("rolled-back", reason, static_cast<int>(installer.journal().entries.size()));
}

void Updater::removeStagingFolder(const CommandLine &line)
{
    // Emptied by the clean-up; the folder itself goes by its name, and a link swapped in
    // there is no folder to remove.
    m_staging.close();
    unsigned long error = 0;
    if (!platform::removeEmptyFolder(line.stagingFolder, &error))
        m_log.write("cannot remove the staging folder, err=" + std::to_string(error));
}

bool Updater::openWorkFolder(const std::string &appFolder, bool create, unsigned long *error)
{
    const std::string workFolder = platform::updateWorkFolder(appFolder);
    m_workName = lastPart(workFolder);
    if (!m_appParent.open(platform::parentFolder(workFolder), error))
        return false;
    platform::InstallFolder::Facts facts;
    if (!m_appParent.facts(m_workName, &facts, error))
        return false;
    if (facts.kind == platform::PathKind::Missing) {
        if (!create) {
            *error = 0;
            return false;
        }
        // Made durable in its parent before anything in it counts.
        if (!m_appParent.makeFolder(m_workName, error))
            return false;
    }
    return m_work.open(workFolder, error);
}

void Updater::closeWorkFolder()
{
    m_work.close();
    if (!m_appParent.isOpen())
        return;
    unsigned long ignored = 0;
    if (m_appParent.removeEmptyFolder(m_workName, &ignored))
        m_appParent.flush(std::string(), &ignored);
}

namespace {

// Puts back every file the backup folder holds; for a plan that cannot be read.
bool restoreEveryBackup(const platform::InstallFolder &work, const platform::InstallFolder &app,
                        const std::string &relative, unsigned long *error)
{
    const std::string backup = platform::updateBackupFolderName();
    platform::InstallFolder::Facts folder;
    if (!work.facts(backup, &folder, error))
        return false;
    if (folder.kind == platform::PathKind::Missing)
        return true;
    std::vector<std::string> names;
    if (!work.list(relative.empty() ? backup : backup + "/" + relative, &names, error))
        return false;
    bool ok = true;
    for (const std::string &name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        platform::InstallFolder::Facts facts;
        if (!work.facts(backup + "/" + path, &facts, error))
            ok = false;
        else if (facts.kind == platform::PathKind::Folder)
            ok = (app.makeFolderPath(path, error) && restoreEveryBackup(work, app, path, error)) && ok;
        else if (facts.kind == platform::PathKind::File)
            ok = (work.moveFile(backup + "/" + path, app, path, true, error)
                  && app.flush(path.find('/') == std::string::npos ? std::string() : path.substr(0, path.rfind('/')),
                               error))
                && ok;
    }
    return ok;
}

} // namespace

bool Updater::recover(const std::string &appFolder)
{
    StepClock clock;
    unsigned long error = 0;
    const bool ignoreCase = platform::fileNamesIgnoreCase();
    enum class Found { None, Unreadable, Whole };
    const auto readPlan = [&](const char *name, bool manifest, InstallJournal *plan) {
        platform::InstallFolder::Facts facts;
        unsigned long ignored = 0;
        if (!m_work.facts(name, &facts, &ignored))
            return Found::Unreadable;
        if (facts.kind == platform::PathKind::Missing)
            return Found::None;
        std::string text;
        if (!m_work.readFile(name, &text, &ignored))
            return Found::Unreadable;
        const bool whole = manifest ? InstallJournal::parseManifest(text, ignoreCase, plan)
                                    : InstallJournal::parse(text, ignoreCase, plan);
        return whole ? Found::Whole : Found::Unreadable;
    };
    InstallJournal journal, manifest;
    Found journalFound = readPlan(platform::updateJournalFileName(), false, &journal);
    const Found manifestFound = readPlan(platform::updateBackupManifestFileName(), true, &manifest);
    if (journalFound == Found::Whole && comparable(journal.appFolder) != comparable(appFolder)) {
        m_log.write("recover: journal is for another folder: " + journal.appFolder);
        journalFound = Found::Unreadable;
    }

    // What to do, and what it means: undo with a plan, finish, or only clear leftovers.
    enum class Way { Leftovers, Finish, Undo, UndoEveryBackup };
    Way way = Way::Leftovers;
    InstallJournal plan;
    std::string outcome = "rolled-back";
    std::string reason;
    if (journalFound == Found::Whole) {
        plan = journal;
        if (journal.state == InstallJournal::State::Committed
            || (journal.state == InstallJournal::State::Checking && manifestFound == Found::None)) {
            // The manifest goes only once the new version passed its check.
            way = Way::Finish;
            outcome = "ok";
        } else {
            way = Way::Undo;
            reason = journal.state == InstallJournal::State::Checking
                ? "health check of the new version cut short, old version restored"
                : "install cut short, old version restored";
        }
    } else if (manifestFound == Found::Whole) {
        // Without a readable journal the manifest says what to undo; without any journal,
        // nothing was moved yet and undoing changes nothing.
        plan = manifest;
        way = Way::Undo;
        reason = journalFound == Found::None ? "install cut short before its journal, old version kept"
                                             : "install journal damaged, old version restored from the backups";
    } else if (journalFound == Found::Unreadable && manifestFound == Found::None) {
        // The manifest goes only once the new version passed its check: what is left
        // are the backups of a finished install.
        way = Way::Finish;
        outcome = "ok";
        reason = "install journal damaged after the commit, new version kept";
    } else if (manifestFound == Found::Unreadable) {
        way = Way::UndoEveryBackup;
        reason = "install journal and backup manifest damaged, old files restored from the backups";
    }

    Installer installer(plan, m_app, m_work, nullptr, m_log, m_timings);
    bool whole = true;
    std::string done;
    switch (way) {
    case Way::Leftovers: {
        // Only what is there: a run with nothing to recover changes nothing.
        bool any = false;
        for (const std::string &name :
             {std::string(platform::updateBackupFolderName()), std::string(platform::updateDiscardedFolderName()),
              std::string(platform::updateJournalFileName()) + ".tmp",
              std::string(platform::updateBackupManifestFileName()) + ".tmp"}) {
            platform::InstallFolder::Facts facts;
            unsigned long ignored = 0;
            any = any || !m_work.facts(name, &facts, &ignored) || facts.kind != platform::PathKind::Missing;
        }
        whole = !any || installer.finish(&error);
        if (whole)
            return true;
        m_log.step("recover", false, error, clock.elapsed(), "cannot remove leftovers");
        return false;
    }
    case Way::Finish:
        whole = installer.finish(&error);
        done = "finished the install of " + std::to_string(plan.entries.size()) + " files";
        break;
    case Way::Undo:
        if (journalFound == Found::Whole && journal.state != InstallJournal::State::RollingBack
            && !installer.saveJournal(InstallJournal::State::RollingBack, &error))
            m_log.write("recover: cannot mark the journal, err=" + std::to_string(error));
        whole = installer.rollBack(&error) && installer.finish(&error);
        done = "undid the install of " + std::to_string(plan.entries.size()) + " files";
        break;
    case Way::UndoEveryBackup:
        whole = restoreEveryBackup(m_work, m_app, std::string(), &error) && installer.finish(&error);
        done = "restored every backup";
        break;
    }
    m_log.step("recover", whole, whole ? 0 : error, clock.elapsed(),
               whole ? done + (reason.empty() ? std::string() : " (" + reason + ")") : "installation not whole");
    if (whole)
        record(outcome, reason, static_cast<int>(plan.entries.size()));
    return whole;
}

int Updater::recoverOnly(const CommandLine &line)
{
    m_log.write("start: recovery of " + line.appFolder);
    StepClock clock;
    unsigned long error = 0;
    if (!openWorkFolder(line.appFolder, false, &error)) {
        if (error == 0) {
            m_log.step("recover", true, 0, clock.elapsed(), "nothing to recover");
            return Done;
        }
        m_log.step("recover", false, error, clock.elapsed(), "cannot open the work folder of " + line.appFolder);
        return NotDone;
    }
    if (!m_app.open(line.appFolder, &error)) {
        m_log.step("recover", false, error, clock.elapsed(), "cannot open the application folder " + line.appFolder);
        return NotDone;
    }
    const std::string workFolder = m_work.path();
    platform::InstallLock lock;
    platform::InstallLock::Result locked;
    // An updater still at work there finishes first, unless all its files are in place:
    // then the installation is whole (the new version) and that updater only watches the
    // program it restarted, which may well be the client asking now.
    while ((locked = lock.acquire(platform::joinPath(workFolder, platform::updateLockFileName()), &error))
           == platform::InstallLock::Result::HeldByOther) {
        std::string text;
        InstallJournal journal;
        unsigned long ignored = 0;
        if (m_work.readFile(platform::updateJournalFileName(), &text, &ignored)
            && InstallJournal::parse(text, platform::fileNamesIgnoreCase(), &journal)
            && (journal.state == InstallJournal::State::Committed
                || journal.state == InstallJournal::State::Checking)) {
            m_log.step("recover", true, 0, clock.elapsed(), "install in place, its updater is finishing it");
            return Done;
        }
        if (clock.elapsed() >= m_timings.recoverLockWaitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (locked != platform::InstallLock::Result::Acquired) {
        platform::InstallFolder::Facts facts;
        unsigned long ignored = 0;
        // The updater at work has finished and removed its work folder: nothing is left to do.
        if (m_appParent.facts(m_workName, &facts, &ignored) && facts.kind == platform::PathKind::Missing) {
            m_log.step("recover", true, 0, clock.elapsed(), "the updater at work has finished");
            return Done;
        }
        m_log.step("lock", false, error, clock.elapsed(), "cannot lock " + workFolder);
        return NotDone;
    }
    AtExit release([&] {
        lock.release();
        closeWorkFolder();
    });
    return recover(line.appFolder) ? Done : NotDone;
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
    platform::InstallLock lock;
    platform::InstallLock::Result locked = platform::InstallLock::Result::Failed;
    if (m_app.isOpen() && openWorkFolder(line.appFolder, true, &error))
        locked = lock.acquire(platform::joinPath(m_work.path(), platform::updateLockFileName()), &error);
    if (locked == platform::InstallLock::Result::HeldByOther) {
        m_log.step("lock", false, error, lockClock.elapsed(), "another updater is at work: nothing done");
        return AnotherUpdater;
    }
    if (locked != platform::InstallLock::Result::Acquired) {
        m_log.step("lock", false, error, lockClock.elapsed(),
                   "cannot lock " + platform::updateWorkFolder(line.appFolder));
        if (valid) {
            refusal = "cannot lock the work folder";
            error = 0;
        }
    } else {
        m_log.step("lock", true, 0, lockClock.elapsed());
    }
    const bool locking = locked == platform::InstallLock::Result::Acquired;
    AtExit release([&] {
        lock.release();
        if (locking)
            closeWorkFolder();
    });

    // What an earlier run left is finished or undone before anything else.
    bool ready = valid && locking;
    if (locking && !recover(line.appFolder) && ready) {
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

    if (m_checkpoint)
        m_checkpoint("validated");

    // 4. Pre-flight.
    StepClock preflightClock;
    InstallJournal journal;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> checked;
    std::string reason;
    const bool fit = preflight(line, entries, &journal, &checked, &reason, &error);
    m_log.step("preflight", fit, error, preflightClock.elapsed(),
               fit ? std::to_string(journal.newFolders.size()) + " new folders" : reason);
    if (!fit) {
        platform::ProcessWatch old;
        startProgram(line.appFolder, line.programName, &old);
        record("refused", reason, static_cast<int>(entries.size()));
        return NotDone;
    }

    if (m_checkpoint)
        m_checkpoint("preflight");

    // 5. The manifest and the journal, then the moves.
    Installer installer(journal, m_app, m_work, &m_staging, m_log, m_timings, m_checkpoint);
    installer.setCheckedFiles(checked);
    StepClock journalClock;
    const bool journaled
        = installer.saveManifest(&error) && installer.saveJournal(InstallJournal::State::Applying, &error);
    m_log.step("journal", journaled, error, journalClock.elapsed(), installer.journalPath());
    if (!journaled) {
        unsigned long ignored = 0;
        installer.finish(&ignored);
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

    // 6. Every file in place; the new version is on trial, the backups stay.
    StepClock checkClock;
    const bool checking = installer.saveJournal(InstallJournal::State::Checking, &error);
    m_log.step("commit", checking, error, checkClock.elapsed(), "new version in place, health check next");
    if (!checking) {
        rollBackAndRestart(installer, line, "cannot mark the install in place (err=" + std::to_string(error) + ")");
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
    if (m_checkpoint)
        m_checkpoint("health");
    StepClock healthClock;
    int exitCode = 0;
    if (program.waitForExit(m_timings.healthMs, &exitCode) && exitCode != 0) {
        m_log.step("health", false, static_cast<unsigned long>(exitCode), healthClock.elapsed(),
                   "the new version exited with code " + std::to_string(exitCode));
        rollBackAndRestart(installer, line, "the new version exited with code " + std::to_string(exitCode));
        return NotDone;
    }
    m_log.step("health", true, 0, healthClock.elapsed(), "new version running or ended with code 0");
    // The commit point is the manifest's removal in the clean-up; this mark tells a
    // reader that the check was passed.
    if (!installer.saveJournal(InstallJournal::State::Committed, &error))
        m_log.write("commit: cannot mark the check passed, err=" + std::to_string(error));
    if (m_checkpoint)
        m_checkpoint("checked");

    StepClock cleanClock;
    const bool cleaned = installer.finish(&error);
    if (cleaned)
        removeStagingFolder(line);
    m_log.step("clean up", cleaned, error, cleanClock.elapsed());
    record("ok", "", static_cast<int>(entries.size()));
    return Done;
}
