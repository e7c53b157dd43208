/*
 * Takes one command line to an exit code. An install validates the request, locks the work folder,
 * settles what an earlier run left, waits for the client to end and then runs a fixed table of
 * steps; a recovery does the lock and the settling alone. The steps hand their results on in
 * members: the list fills m_entries, preflight turns it into m_journal and m_checked, and the
 * Installer built from these makes the moves. m_stage records how far an install got, and
 * failInstall reads it to choose what to undo. Recovery starts from the journal and manifest on
 * disk instead, so it can act for a process that was killed.
 */
#include "updater/Updater.h"

#include "platform/FileSystem.h"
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

// Steady clock, so a change of the system time during an install distorts no duration. The value
// has no meaning by itself; use differences between two calls.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Measures one step for its log line.
class StepClock
{
public:
    // The measurement starts where the object is declared, so its place in a function decides what
    // the log line covers. In lockForRecovery the same clock also limits the wait for the lock.
    StepClock() : m_start(nowMs()) {}
    long long elapsed() const { return nowMs() - m_start; }

private:
    long long m_start;
};

// A key for comparing two paths, not a path to open. Both sides of a comparison have to go through
// it, otherwise a difference in spelling or, where the file system ignores it, in case makes one
// folder look like two.
std::string comparable(const std::string &path)
{
    return platform::relativePathKey(platform::normalizedPath(path), platform::fileNamesIgnoreCase());
}

// Whether inner is outer itself or lies below it.
bool isWithin(const std::string &inner, const std::string &outer)
{
    // Both paths are compared as text, without looking at the disk. The outer path must not be
    // empty, since back() below needs a last character.
    const std::string a = comparable(inner);
    const std::string b = comparable(outer);
    if (a == b)
        return true;
    // The closing slash keeps a sibling from passing as a child: "/opt/app2" begins with
    // "/opt/app" but not with "/opt/app/". A root such as "/" ends in a slash already, and a
    // second one would match nothing below it.
    const std::string prefix = b.back() == '/' ? b : b + "/";
    return a.compare(0, prefix.size(), prefix) == 0;
}

// The last part of a path.
std::string lastPart(const std::string &path)
{
    // Accepts both separators. A path without one comes back whole, and a path that ends in one
    // gives an empty name.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// m_log is built from m_dataFolder, and C++ initialises members in the order the class declares
// them, so the folder has to stay declared before the log. m_startMs is the zero point of the
// total times written by record and startProgram.
Updater::Updater(const UpdaterTimings &timings, Installer::Checkpoint checkpoint)
    : m_timings(timings)
    , m_checkpoint(std::move(checkpoint))
    , m_dataFolder(platform::normalizedPath(platform::userDataFolder()))
    , m_log(m_dataFolder)
    , m_startMs(nowMs())
{
}

// A bad command line ends in the log alone: no folder is opened, no outcome is recorded and no
// program is started, because none of the paths in it can be relied on.
int Updater::run(const std::vector<std::string> &arguments)
{
    const CommandLine line = CommandLine::parse(arguments);
    if (line.form == CommandLine::Form::Bad) {
        std::string shown;
        // The quotes show where one argument ended and the next began, which tells a folder name
        // with a space from two arguments.
        for (const std::string &argument : arguments)
            shown += " \"" + argument + "\"";
        m_log.write("command line refused (" + line.problem + "):" + shown);
        return BadCommandLine;
    }
    if (line.form == CommandLine::Form::Recover)
        return recoverOnly(line);
    return install(line);
}

// Failing to write the record is logged and changes nothing else, so the exit code still tells
// what happened to the installation. The outcome goes into the log in either case.
void Updater::record(const std::string &outcome, const std::string &reason, int files)
{
    if (!ResultRecord::write(m_dataFolder, outcome, reason, files))
        m_log.write("cannot write the outcome record in " + m_dataFolder);
    m_log.write("outcome: " + outcome + (reason.empty() ? std::string() : " - " + reason) + " (" + std::to_string(files)
                + " files, " + std::to_string(nowMs() - m_startMs) + " ms in all)");
}

// The exit code is settled first, including any rollback, and only then is everything let go. The
// Installer refers to m_work and the other folders, so it is dropped before the work folder is
// closed; the lock file lies inside that folder, so the lock is released before the folder is
// removed.
int Updater::install(const CommandLine &line)
{
    m_log.write("start: client pid " + std::to_string(line.clientPid) + ", staging " + line.stagingFolder
                + ", application " + line.appFolder + ", program " + line.programName + ", list " + line.listFile);
    const StepResult result = installSteps(line);
    const int code = result ? Done : failInstall(line, result);
    m_program.reset();
    m_installer.reset();
    m_lock.release();
    // Without the lock the work folder may belong to another updater and is left as it is.
    if (m_locked)
        closeWorkFolder();
    return code;
}

// A failed validation or lock is kept in `ready` and acted on late. With a broken list file, for
// example, the lock is still taken, earlier leftovers are settled and the client is waited for;
// only then does the failure return, at Stage::Untouched, so that failInstall can start the
// installed program again. Returning at once would leave the user without a client as soon as the
// old one ends.
StepResult Updater::installSteps(const CommandLine &line)
{
    // A failure at this stage means that the client may still be running, so failInstall starts no
    // second one.
    m_stage = Stage::ClientRunning;
    // Validation and the lock touch nothing; a refusal is acted on once the client is gone.
    StepResult ready = validate(line);
    const StepResult locked = lockWorkFolder(line);
    // lockWorkFolder sets this stage when another process holds the lock. It is the one failure
    // that returns before the wait: the client, the files and the outcome record are then the
    // other updater's business.
    if (m_stage == Stage::OtherUpdater)
        return locked;
    // A validation failure keeps its own reason; the lock's reason is used when validation had
    // nothing to report.
    if (ready && !locked)
        ready = locked;
    // What an earlier run left is finished or undone before anything else.
    if (m_locked && !recover(line.appFolder) && ready)
        ready = StepResult::failed("an earlier install could not be finished");
    // The client goes first; while it runs nothing is touched.
    const StepResult waited = waitForClient(line);
    if (!waited)
        return waited;
    // From here the client counts as gone, so any later failure has to end with a program being
    // started again.
    m_stage = Stage::Untouched;
    if (!ready)
        return ready;
    if (m_checkpoint)
        m_checkpoint("validated");
    // The order is a chain of dependencies. preflight plans the journal that writeJournal hands to
    // the Installer, the next two steps use that Installer, and watchHealth waits on the process
    // that startNewVersion keeps in m_program. The first failure stops the chain, with m_stage
    // telling what it left behind.
    static const Step steps[] = {&Updater::preflight,   &Updater::writeJournal,    &Updater::applyFiles,
                                 &Updater::markInPlace, &Updater::startNewVersion, &Updater::watchHealth};
    for (const Step step : steps) {
        const StepResult result = (this->*step)(line);
        if (!result)
            return result;
    }
    // Gives no result back on purpose: the new version has passed its check, and leftovers that
    // cannot be removed do not turn the install into a failure.
    cleanUp(line);
    return StepResult::done();
}

// Undoes as much as the stage calls for, then starts the installed program and records the
// outcome. The count recorded is the length of the list, not the number of files moved. The
// failure's reason is passed on unchanged, so a rollback is recorded with what caused it.
int Updater::failInstall(const CommandLine &line, const StepResult &failure)
{
    const int files = static_cast<int>(m_entries.size());
    switch (m_stage) {
    case Stage::OtherUpdater:
        // That updater finishes and records its own install.
        return AnotherUpdater;
    // Recorded without a restart, because the client could not be ended and is still there.
    case Stage::ClientRunning:
        record("refused", failure.reason(), files);
        return NotDone;
    case Stage::Untouched:
        break;
    // The journal could not be written and no file has moved, so there are no old files to put
    // back and finish() merely clears what was written. m_installer exists here because
    // writeJournal builds it before setting this stage.
    case Stage::Journaling:
        m_installer->finish();
        break;
    // Has to come before the start below: until the rollback is through, the program file may be
    // the new one or missing.
    case Stage::Moving:
        rollBack(line);
        break;
    }
    // A local watch is enough, since nobody waits for this program; m_program is meant for the
    // health check.
    platform::ProcessWatch old;
    startProgram(line.appFolder, line.programName, &old);
    record(m_stage == Stage::Moving ? "rolled-back" : "refused", failure.reason(), files);
    return NotDone;
}

// The order matters: openFolders leaves m_staging and m_app open, readList may read through
// m_staging, and checkEntry needs both folders. The first failure ends it, and the single log line
// carries its reason.
StepResult Updater::validate(const CommandLine &line)
{
    StepClock clock;
    StepResult result = openFolders(line);
    if (result)
        result = readList(line);
    // The loop condition tests `result`, so a failure in either call above skips the loop, and the
    // first bad entry ends it.
    for (std::size_t i = 0; result && i < m_entries.size(); ++i)
        result = checkEntry(m_entries[i]);
    m_log.step("validate", result.ok(), result.error(), clock.elapsed(),
               result ? std::to_string(m_entries.size()) + " files" : result.reason());
    return result;
}

// m_app stays open when a later check here fails, which is what lets lockWorkFolder and recover
// still run. When the staging folder cannot be opened, m_app is not opened either, and the lock
// then fails without creating anything.
StepResult Updater::openFolders(const CommandLine &line)
{
    unsigned long error = 0;
    // Opened once, never through a link; every later step works inside these folders.
    if (!m_staging.open(line.stagingFolder, &error))
        return StepResult::failed("staging folder does not exist or is not a folder: " + line.stagingFolder, error);
    if (!m_app.open(line.appFolder, &error))
        return StepResult::failed("application folder does not exist or is not a folder: " + line.appFolder, error);
    // The staging folder is removed after the install: it must be neither the
    // application folder nor around or inside it.
    if (isWithin(line.stagingFolder, line.appFolder) || isWithin(line.appFolder, line.stagingFolder))
        return StepResult::failed("staging folder and application folder overlap");
    // An empty relative path asks about the opened folder itself.
    platform::InstallFolder::Facts stagingFacts, appFacts;
    if (!m_staging.facts(std::string(), &stagingFacts, &error) || !m_app.facts(std::string(), &appFacts, &error))
        return StepResult::failed("cannot tell the volumes of the staging and application folders", error);
    // Every move is a rename, and a rename cannot carry a file to another volume. Refusing here
    // costs nothing; finding out in the middle of the moves would cost a rollback.
    if (stagingFacts.volume != appFacts.volume)
        return StepResult::failed("staging folder is not on the volume of the application folder");
    return StepResult::done();
}

StepResult Updater::readList(const CommandLine &line)
{
    // Read through its folder, as a regular file only: a pipe or a link there is refused.
    std::string content;
    unsigned long error = 0;
    const std::string listFolder = platform::parentFolder(line.listFile);
    platform::InstallFolder listParent;
    // A list inside the staging folder is read through the handle already open, so it comes from
    // the very folder that was checked. listParent is opened just for a list kept elsewhere, and
    // closes when the function returns.
    const bool inStaging = comparable(listFolder) == comparable(line.stagingFolder);
    if ((!inStaging && !listParent.open(listFolder, &error))
        || !(inStaging ? m_staging : listParent).readFile(lastPart(line.listFile), &content, &error))
        return StepResult::failed("cannot read the list file " + line.listFile, error);
    std::string reason;
    // Fills m_entries, which the later steps walk by index; its order must not change from here
    // on.
    if (!UpdateList::parse(content, platform::fileNamesIgnoreCase(), &m_entries, &reason))
        return StepResult::failed(reason);
    return StepResult::done();
}

// Looks without changing anything, as the client may still be running. planEntry and planFolders
// look at the target side again once it has gone, because the answers can have changed by then.
StepResult Updater::checkEntry(const std::string &entry) const
{
    unsigned long error = 0;
    platform::InstallFolder::Facts staged;
    if (!m_staging.facts(entry, &staged, &error))
        return StepResult::failed("staged entry lies behind a link or cannot be read: " + entry, error);
    // facts() succeeds for a name that does not exist and reports it as Missing, so a missing file
    // is told apart from one that could not be looked at.
    if (staged.kind != platform::PathKind::File)
        return StepResult::failed(staged.kind == platform::PathKind::Missing
                                      ? "staged file is missing: " + entry
                                      : "staged entry is not a regular file: " + entry,
                                  error);
    // A second hard link would be a way to change the content after the check, and even after the
    // file was moved into place.
    if (staged.links != 1)
        return StepResult::failed("staged file has more than one name: " + entry, error);
    // Every folder on the way to the target is a real folder (no link leads out),
    // and the target is a file or nothing.
    std::size_t slash = 0;
    // For "a/b/c.dll" the prefixes are "a" and "a/b". substr uses the position of the slash and
    // the increment then steps past it, without which find would return the same slash for ever. A
    // missing folder is accepted, since planFolders lists it for creation.
    while ((slash = entry.find('/', slash)) != std::string::npos) {
        const std::string prefix = entry.substr(0, slash++);
        platform::InstallFolder::Facts folder;
        if (!m_app.facts(prefix, &folder, &error)
            || (folder.kind != platform::PathKind::Folder && folder.kind != platform::PathKind::Missing))
            return StepResult::failed("not a folder in the application folder: " + prefix, error);
    }
    // Missing is the normal case for a file that the new version adds.
    platform::InstallFolder::Facts target;
    if (!m_app.facts(entry, &target, &error)
        || (target.kind != platform::PathKind::File && target.kind != platform::PathKind::Missing))
        return StepResult::failed("installed entry is not a regular file: " + entry, error);
    return StepResult::done();
}

// Three ways out: the lock is held and m_locked is set; another updater holds it and m_stage
// changes to OtherUpdater; or something else failed and the stage stays, so that installSteps can
// still wait for the client before reporting it.
StepResult Updater::lockWorkFolder(const CommandLine &line)
{
    // One updater at a time.
    StepClock clock;
    unsigned long error = 0;
    platform::InstallLock::Result locked = platform::InstallLock::Result::Failed;
    // m_app is closed when validation failed before opening it. The result then stays Failed and
    // no work folder is created for an application folder that was not accepted.
    if (m_app.isOpen() && openWorkFolder(line.appFolder, true, &error))
        locked = m_lock.acquire(platform::joinPath(m_work.path(), platform::updateLockFileName()), &error);
    m_locked = locked == platform::InstallLock::Result::Acquired;
    if (locked == platform::InstallLock::Result::HeldByOther) {
        m_stage = Stage::OtherUpdater;
        m_log.step("lock", false, error, clock.elapsed(), "another updater is at work: nothing done");
        return StepResult::failed("another updater is at work", error);
    }
    if (!m_locked) {
        m_log.step("lock", false, error, clock.elapsed(), "cannot lock " + platform::updateWorkFolder(line.appFolder));
        return StepResult::failed("cannot lock the work folder");
    }
    m_log.step("lock", true, 0, clock.elapsed());
    return StepResult::done();
}

// Success means that no client stands in the way, not that one was seen to end. The wait lasts up
// to clientExitMs, then the client is terminated and given up to terminatedExitMs more. Failure is
// left for a client that cannot be terminated or is still there after that.
StepResult Updater::waitForClient(const CommandLine &line)
{
    StepClock clock;
    // A process number can be given to another program once the client has ended. Comparing the
    // program's path with this one keeps the updater from waiting for a stranger, or terminating
    // it.
    const std::string expected = platform::joinPath(line.appFolder, line.programName);
    const std::string pid = std::to_string(line.clientPid);
    const StepResult refused = StepResult::failed("the client did not end");
    platform::ProcessWatch client;
    std::string image;
    unsigned long error = 0;
    switch (client.open(line.clientPid, expected, &image, &error)) {
    case platform::ProcessWatch::OpenResult::Gone:
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " has ended");
        return StepResult::done();
    case platform::ProcessWatch::OpenResult::OtherProgram:
        m_log.step("wait", true, error, clock.elapsed(),
                   "pid " + pid + " is " + (image.empty() ? "not ours" : image) + ", not " + expected
                       + ": neither waited for nor ended");
        return StepResult::done();
    case platform::ProcessWatch::OpenResult::Failed:
        m_log.step("wait", true, error, clock.elapsed(), "cannot look at pid " + pid + ": not waited for");
        return StepResult::done();
    case platform::ProcessWatch::OpenResult::Opened:
        break;
    }
    if (client.waitForExit(m_timings.clientExitMs)) {
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " ended");
        return StepResult::done();
    }
    if (!client.terminate(&error)) {
        m_log.step("wait", false, error, clock.elapsed(),
                   "client pid " + pid + " still running and cannot be ended: nothing installed");
        return refused;
    }
    m_log.write("wait: client pid " + pid + " still running after " + std::to_string(m_timings.clientExitMs)
                + " ms: terminated");
    // A successful terminate() does not by itself show that the process has gone, and its files
    // may be in use until it has, so it is waited for once more.
    if (client.waitForExit(m_timings.terminatedExitMs)) {
        m_log.step("wait", true, 0, clock.elapsed(), "client pid " + pid + " ended after termination");
        return StepResult::done();
    }
    m_log.step("wait", false, 0, clock.elapsed(),
               "client pid " + pid + " still running after termination: nothing installed");
    return refused;
}

// The last checks that can refuse the update at no cost: no installed file has been renamed yet.
// planJournal collects the access modes for prepareFiles and the folders for checkRoom, so it has
// to run first.
StepResult Updater::preflight(const CommandLine &line)
{
    // Checks made once the client is gone; plans the journal.
    StepClock clock;
    std::vector<int> modes;
    // Starts with the application folder itself, which is therefore probed even when every entry
    // lies in a subfolder.
    std::set<std::string> probeFolders{std::string()};
    StepResult result = planJournal(line, &modes, &probeFolders);
    if (result)
        result = prepareFiles(modes);
    if (result)
        result = checkRoom(line, probeFolders);
    m_log.step("preflight", result.ok(), result.error(), clock.elapsed(),
               result ? std::to_string(m_journal.newFolders.size()) + " new folders" : result.reason());
    if (result && m_checkpoint)
        m_checkpoint("preflight");
    return result;
}

// `modes` follows the order of m_entries, while the journal moves the program to the end. With the
// list "app.exe", "a.dll" and the program app.exe, the modes stand for app.exe, a.dll but the
// journal holds a.dll, app.exe. Pair the modes with m_entries, not with the journal's entries.
StepResult Updater::planJournal(const CommandLine &line, std::vector<int> *modes,
                                std::set<std::string> *probeFolders)
{
    m_journal = InstallJournal();
    m_journal.appFolder = line.appFolder;
    m_journal.stagingFolder = line.stagingFolder;
    m_journal.programName = line.programName;
    // Installer::apply recognises the program by the same kind of key. Both have to agree, or the
    // program would lose its special place at the end of the moves.
    const std::string programKey = platform::relativePathKey(line.programName, platform::fileNamesIgnoreCase());
    std::set<std::string> newFolders;
    InstallJournal::Entry program;
    bool hasProgram = false;
    for (const std::string &entry : m_entries) {
        InstallJournal::Entry planned;
        StepResult result = planEntry(entry, &planned, modes);
        if (result)
            result = planFolders(entry, probeFolders, &newFolders);
        if (!result)
            return result;
        if (!hasProgram && platform::relativePathKey(entry, platform::fileNamesIgnoreCase()) == programKey) {
            program = planned;
            hasProgram = true;
        } else {
            m_journal.entries.push_back(planned);
        }
    }
    // The program last: until it is in place, the old one is what a user would start.
    if (hasProgram)
        m_journal.entries.push_back(program);
    return StepResult::done();
}

// Adds exactly one value to `modes` when it succeeds, because prepareFiles matches modes to
// entries by position. An old file with mode 04755 gives 0755; an entry with no old file gives -1,
// as there is no mode to take over.
StepResult Updater::planEntry(const std::string &entry, InstallJournal::Entry *planned, std::vector<int> *modes)
{
    unsigned long error = 0;
    platform::InstallFolder::Facts target;
    if (!m_app.facts(entry, &target, &error)
        || (target.kind != platform::PathKind::File && target.kind != platform::PathKind::Missing))
        return StepResult::failed("installed entry is not a regular file: " + entry, error);
    *planned = InstallJournal::Entry{entry, target.kind == platform::PathKind::File};
    if (planned->existed && !m_app.prepareForMove(entry, &error)) {
        // A lasting error refuses the update here, while nothing needs undoing. A transient one is
        // let through because moveWithRetry pauses and tries again.
        if (!platform::isTransientFileError(error))
            return StepResult::failed("installed file cannot be moved: " + entry, error);
        // A scanner's hold is retried when the file is moved.
        m_log.write("preflight: " + entry + " held by another program, err=" + std::to_string(error));
    }
    // Staged files come as plain data (a download keeps no mode): the new content takes
    // the access bits of the file it replaces, so that the program stays executable
    // (set-id bits of the old file are not handed to new content).
    modes->push_back(planned->existed ? static_cast<int>(target.mode & 0777) : -1);
    return StepResult::done();
}

// For "a/b/c.txt" with "a" present and "a/b" missing, "a" becomes the folder to probe and "a/b" is
// added to the journal. A following "a/b/d.txt" adds nothing, since the set already holds "a/b".
// The set serves to find duplicates; the journal's list keeps the order, which apply needs to
// create parents first and rollBack reverses to remove children first.
StepResult Updater::planFolders(const std::string &entry, std::set<std::string> *probeFolders,
                                std::set<std::string> *newFolders)
{
    // Folders to create, parents first; the probe goes into the deepest one there is.
    unsigned long error = 0;
    std::string probe;
    std::size_t slash = 0;
    while ((slash = entry.find('/', slash)) != std::string::npos) {
        const std::string prefix = entry.substr(0, slash++);
        platform::InstallFolder::Facts folder;
        if (!m_app.facts(prefix, &folder, &error)
            || (folder.kind != platform::PathKind::Folder && folder.kind != platform::PathKind::Missing))
            return StepResult::failed("not a folder in the application folder: " + prefix, error);
        // Each existing prefix replaces the shorter one before it, so the deepest is left at the
        // end. With none, the probe stays empty and means the application folder.
        if (folder.kind == platform::PathKind::Folder)
            probe = prefix;
        else if (newFolders->insert(prefix).second)
            m_journal.newFolders.push_back(prefix);
    }
    probeFolders->insert(probe);
    return StepResult::done();
}

// The results come back in the order of m_entries. Volume and file number identify a file whatever
// its name, so keeping them by path lets the Installer notice on arrival that a name now belongs
// to another file.
StepResult Updater::prepareFiles(const std::vector<int> &modes)
{
    // Staged data on the disk before anything refers to it, each file checked through the
    // handle that gives it its mode.
    std::vector<platform::InstallFolder::Facts> facts;
    std::vector<std::string> held;
    std::size_t failed = 0;
    unsigned long error = 0;
    // On failure `failed` is the index of the entry at fault, which names it in the reason.
    if (!m_staging.prepareStagedFiles(m_entries, modes, &facts, &held, &failed, &error))
        return StepResult::failed("staged file is not one plain file or cannot be flushed: " + m_entries[failed],
                                  error);
    // A file held by another program does not stop the update; the log keeps its name in case the
    // content is later in doubt.
    for (const std::string &path : held)
        m_log.write("preflight: staged file " + path + " held by another program, not flushed");
    m_checked.clear();
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_checked[m_entries[i]] = {facts[i].volume, facts[i].file};
    return StepResult::done();
}

// Asks by trying: a file is created in each folder that will receive one, so missing rights show
// up before the first move instead of halfway through.
StepResult Updater::checkRoom(const CommandLine &line, const std::set<std::string> &probeFolders)
{
    unsigned long error = 0;
    for (const std::string &folder : probeFolders) {
        if (!m_app.probe(folder, &error))
            return StepResult::failed("cannot create files in " + m_app.pathOf(folder), error);
    }
    // Old files reach the backup by rename too, so the work folder has to share the application's
    // volume just as the staging folder does.
    platform::InstallFolder::Facts workFacts, appFacts;
    if (!m_work.probe(std::string(), &error) || !m_work.facts(std::string(), &workFacts, &error)
        || !m_app.facts(std::string(), &appFacts, &error) || workFacts.volume != appFacts.volume)
        return StepResult::failed("work folder is not on the volume of the application folder", error);
    // Renames within one volume take no room for file data; the journal, new folders
    // and backup folder entries need a little.
    std::uint64_t available = 0;
    // One MiB plus 4096 bytes for each entry and new folder. Ten files and two new folders need
    // 1048576 + 4096 * 12 = 1097728 bytes. The size of the files does not count.
    const std::uint64_t needed = 1048576 + 4096 * (m_entries.size() + m_journal.newFolders.size());
    if (!platform::freeSpace(line.appFolder, &available, &error))
        return StepResult::failed("cannot tell the free space of the application volume", error);
    if (available < needed)
        return StepResult::failed("not enough free space on the application volume (" + std::to_string(available)
                                  + " bytes)");
    return StepResult::done();
}

// The Installer takes its own copy of the journal but refers to m_app, m_work and m_staging, which
// must stay open while it is in use. Changes to m_journal after this point do not reach it.
StepResult Updater::writeJournal(const CommandLine &)
{
    // The manifest and the journal, then the moves.
    m_installer = std::make_unique<Installer>(m_journal, m_app, m_work, &m_staging, m_log, m_timings, m_checkpoint);
    m_installer->setCheckedFiles(m_checked);
    // Set once the Installer exists, because failInstall calls it at this stage.
    m_stage = Stage::Journaling;
    StepClock clock;
    StepResult result = m_installer->saveManifest();
    if (result) {
        // The manifest is on the disk before any journal. chooseRecovery relies on that order: it
        // takes a journal in state Checking without a manifest as a sign that the check was passed
        // and the clean-up had begun.
        result = m_installer->saveJournal(InstallJournal::State::Applying);
        // Nothing has moved yet: a plan without its journal is only debris.
        if (!result) {
            unsigned long ignored = 0;
            m_work.removeFile(platform::updateBackupManifestFileName(), &ignored);
            m_work.flush(std::string(), &ignored);
        }
    }
    m_log.step("journal", result.ok(), result.error(), clock.elapsed(), m_installer->journalPath());
    if (!result)
        return result.because("cannot write the install journal");
    // Set before the first move, not after it, since apply can fail with some files moved and
    // those have to be put back.
    m_stage = Stage::Moving;
    if (m_checkpoint)
        m_checkpoint("journal");
    return StepResult::done();
}

// The outcome record has no field for the system's error code, so it is added to the reason, as in
// "cannot move aside a.dll (err=5)". because() leaves a success as it is, and the text built for
// it is dropped.
StepResult Updater::applyFiles(const CommandLine &)
{
    StepClock clock;
    const StepResult applied = m_installer->apply();
    m_log.step("apply", applied.ok(), applied.error(), clock.elapsed(),
               applied ? std::to_string(m_installer->filesMoved()) + " files in place" : applied.reason());
    return applied.because(applied.reason() + " (err=" + std::to_string(applied.error()) + ")");
}

// This state has to be on the disk before the new version starts. The new program may ask for a
// recovery at once, and lockForRecovery answers that the install is in place when it reads
// Checking; with Applying it would go on waiting for the lock. If the mark cannot be written the
// install is rolled back.
StepResult Updater::markInPlace(const CommandLine &)
{
    // Every file in place; the new version is on trial, the backups stay.
    StepClock clock;
    const StepResult marked = m_installer->saveJournal(InstallJournal::State::Checking);
    m_log.step("commit", marked.ok(), marked.error(), clock.elapsed(), "new version in place, health check next");
    if (!marked)
        return marked.because("cannot mark the install in place (err=" + std::to_string(marked.error()) + ")");
    if (m_checkpoint)
        m_checkpoint("commit");
    return StepResult::done();
}

// The watch is kept in m_program because watchHealth needs the same process. m_stage is still
// Moving, so a program that does not start leads to a rollback.
StepResult Updater::startNewVersion(const CommandLine &line)
{
    m_program = std::make_unique<platform::ProcessWatch>();
    if (!startProgram(line.appFolder, line.programName, m_program.get()))
        return StepResult::failed("the new version cannot be started");
    if (m_checkpoint)
        m_checkpoint("health");
    return StepResult::done();
}

// Passes when the program is still running after healthMs, or ended earlier with code 0. An exit
// with any other code within that time fails the check, and the code goes into both the reason and
// the error.
StepResult Updater::watchHealth(const CommandLine &)
{
    // The new version's first seconds.
    StepClock clock;
    int exitCode = 0;
    if (m_program->waitForExit(m_timings.healthMs, &exitCode) && exitCode != 0) {
        const std::string reason = "the new version exited with code " + std::to_string(exitCode);
        m_log.step("health", false, static_cast<unsigned long>(exitCode), clock.elapsed(), reason);
        return StepResult::failed(reason, static_cast<unsigned long>(exitCode));
    }
    m_log.step("health", true, 0, clock.elapsed(), "new version running or ended with code 0");
    // The commit point is the manifest's removal in the clean-up; this mark tells a
    // reader that the check was passed.
    const StepResult marked = m_installer->saveJournal(InstallJournal::State::Committed);
    // Not a failure: the journal still says Checking, and once the clean-up has removed the
    // manifest a recovery finishes such an install just as it does a committed one.
    if (!marked)
        m_log.write("commit: cannot mark the check passed, err=" + std::to_string(marked.error()));
    if (m_checkpoint)
        m_checkpoint("checked");
    return StepResult::done();
}

// The outcome is "ok" whether or not the clean-up succeeds. A journal that finish() could not get
// to stays behind for the next run to finish.
void Updater::cleanUp(const CommandLine &line)
{
    StepClock clock;
    const StepResult cleaned = m_installer->finish();
    // finish() empties the staging folder but leaves the folder itself, which can be removed only
    // when it is empty.
    if (cleaned)
        removeStagingFolder(line);
    m_log.step("clean up", cleaned.ok(), cleaned.error(), clock.elapsed());
    record("ok", "", static_cast<int>(m_entries.size()));
}

// Used for the new version and for going back to the old one. The time logged counts from the
// start of the updater, so it shows how long the update took up to the restart.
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

// Marks the journal, puts the files back, and clears the backups only if every file is back.
// Otherwise journal and backups stay, and a later recovery tries again from wherever the files
// are.
void Updater::rollBack(const CommandLine &line)
{
    StepClock clock;
    const StepResult marked = m_installer->saveJournal(InstallJournal::State::RollingBack);
    // The rollback goes on without the mark. The journal then says Applying or Checking, and with
    // the manifest still there a recovery undoes both.
    if (!marked)
        m_log.write("roll back: cannot mark the journal, err=" + std::to_string(marked.error()));
    const StepResult restored = m_installer->rollBack();
    // When restoring failed, `cleaned` just repeats that failure. The test below asks for
    // `restored` first, so the message about the backups appears only when clearing them was what
    // went wrong.
    const StepResult cleaned = restored ? m_installer->finish() : restored;
    if (restored && !cleaned)
        m_log.write("roll back: cannot remove the backups, err=" + std::to_string(cleaned.error()));
    else if (restored)
        removeStagingFolder(line);
    m_log.step("roll back", restored.ok(), restored.error(), clock.elapsed(),
               restored ? "old version restored" : "old version not whole: the next start finishes the rollback");
}
// The handle is closed first because Windows does not complete the removal of a folder that is
// still open. A folder that stays is logged and changes no outcome.
void Updater::removeStagingFolder(const CommandLine &line)
{
    // Emptied by the clean-up; the folder itself goes by its name, and a link swapped in
    // there is no folder to remove.
    m_staging.close();
    unsigned long error = 0;
    if (!platform::removeEmptyFolder(line.stagingFolder, &error))
        m_log.write("cannot remove the staging folder, err=" + std::to_string(error));
}

// False has two meanings, told apart by *error: 0 says that the folder does not exist and was not
// to be created, anything else is a real failure. lockForRecovery depends on the 0 to answer
// "nothing to recover". m_appParent and m_workName stay set for closeWorkFolder and for
// lockForRecovery's last check.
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

// Removes the folder only if it is empty, so a journal or backups kept for a later recovery hold
// it in place. Its own handle is closed first, and the parent is flushed so that the removal
// lasts.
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
StepResult restoreEveryBackup(const platform::InstallFolder &work, const platform::InstallFolder &app,
                              const std::string &relative)
{
    // Calls itself for each subfolder, with `relative` as the path below the backup folder and
    // empty at the top: "lib/x.dll" in the backup goes back to "lib/x.dll" in the application
    // folder. Files that the install added stay, since without a plan nothing tells them from the
    // others.
    const std::string backup = platform::updateBackupFolderName();
    unsigned long error = 0;
    platform::InstallFolder::Facts folder;
    if (!work.facts(backup, &folder, &error))
        return StepResult::failed("cannot read the backups", error);
    // No backup folder means that no file was moved aside, so there is nothing to restore.
    if (folder.kind == platform::PathKind::Missing)
        return StepResult::done();
    std::vector<std::string> names;
    if (!work.list(relative.empty() ? backup : backup + "/" + relative, &names, &error))
        return StepResult::failed("cannot read the backups", error);
    StepResult result = StepResult::done();
    // A failure is noted and the loop goes on, so that as many old files as possible come back;
    // the last failure is returned. Each file replaces what bears its name, and its folder is
    // flushed before the next one is moved.
    for (const std::string &name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        platform::InstallFolder::Facts facts;
        if (!work.facts(backup + "/" + path, &facts, &error)) {
            result = StepResult::failed("cannot read the backups", error);
        } else if (facts.kind == platform::PathKind::Folder) {
            const StepResult inner = app.makeFolderPath(path, &error)
                ? restoreEveryBackup(work, app, path)
                : StepResult::failed("cannot restore a folder", error);
            // A subfolder that succeeded must not wipe out a failure noted earlier.
            result = inner ? result : inner;
        } else if (facts.kind == platform::PathKind::File
                   && !(work.moveFile(backup + "/" + path, app, path, true, &error)
                        && app.flush(path.find('/') == std::string::npos ? std::string()
                                                                         : path.substr(0, path.rfind('/')),
                                     &error))) {
            result = StepResult::failed("cannot restore a file", error);
        }
    }
    return result;
}

// None means that the file does not exist, which chooseRecovery uses as evidence of how far an
// install got. A file that is there but cannot be used must therefore not be reported as None.
enum class Found { None, Unreadable, Whole };

// A name that cannot even be looked at counts as Unreadable, because its absence was not proved.
// *plan is to be used only with Whole.
Found readPlan(const platform::InstallFolder &work, const char *name, bool manifest, InstallJournal *plan)
{
    const bool ignoreCase = platform::fileNamesIgnoreCase();
    platform::InstallFolder::Facts facts;
    unsigned long ignored = 0;
    if (!work.facts(name, &facts, &ignored))
        return Found::Unreadable;
    if (facts.kind == platform::PathKind::Missing)
        return Found::None;
    std::string text;
    if (!work.readFile(name, &text, &ignored))
        return Found::Unreadable;
    const bool whole = manifest ? InstallJournal::parseManifest(text, ignoreCase, plan)
                                : InstallJournal::parse(text, ignoreCase, plan);
    return whole ? Found::Whole : Found::Unreadable;
}

// What a recovery does, and what it means: undo with a plan, finish, or only clear leftovers.
struct Recovery
{
    // Undo follows the plan, UndoEveryBackup works from what the backup folder holds, and Finish
    // uses the plan just for the number of files it reports.
    enum class Way { Leftovers, Finish, Undo, UndoEveryBackup };
    // Stays when chooseRecovery finds neither journal nor manifest.
    Way way = Way::Leftovers;
    InstallJournal plan;
    // Whether the journal is to be marked as rolling back first.
    bool markJournal = false;
    std::string outcome = "rolled-back";
    std::string reason;
};

// The journal decides when it can be read, then the manifest, and last what is missing. For a
// journal in state Checking the manifest tips the balance: still there, the health check was cut
// short and the old version returns; gone, finish() had already begun and the new version stays.
Recovery chooseRecovery(Found journalFound, const InstallJournal &journal, Found manifestFound,
                        const InstallJournal &manifest)
{
    Recovery recovery;
    if (journalFound == Found::Whole) {
        recovery.plan = journal;
        if (journal.state == InstallJournal::State::Committed
            || (journal.state == InstallJournal::State::Checking && manifestFound == Found::None)) {
            // The manifest goes only once the new version passed its check.
            recovery.way = Recovery::Way::Finish;
            recovery.outcome = "ok";
        } else {
            recovery.way = Recovery::Way::Undo;
            // A rollback that was itself cut short has its mark already, and is simply carried on.
            recovery.markJournal = journal.state != InstallJournal::State::RollingBack;
            recovery.reason = journal.state == InstallJournal::State::Checking
                ? "health check of the new version cut short, old version restored"
                : "install cut short, old version restored";
        }
    } else if (manifestFound == Found::Whole) {
        // Without a readable journal the manifest says what to undo; without any journal,
        // nothing was moved yet and undoing changes nothing.
        recovery.plan = manifest;
        recovery.way = Recovery::Way::Undo;
        recovery.reason = journalFound == Found::None
            ? "install cut short before its journal, old version kept"
            : "install journal damaged, old version restored from the backups";
    } else if (journalFound == Found::Unreadable && manifestFound == Found::None) {
        // The manifest goes only once the new version passed its check: what is left
        // are the backups of a finished install.
        recovery.way = Recovery::Way::Finish;
        recovery.outcome = "ok";
        recovery.reason = "install journal damaged after the commit, new version kept";
    } else if (manifestFound == Found::Unreadable) {
        // Reached with the journal missing as well as damaged. No plan is left, so the backup
        // folder is the only account of what was moved.
        recovery.way = Recovery::Way::UndoEveryBackup;
        recovery.reason = "install journal and backup manifest damaged, old files restored from the backups";
    }
    return recovery;
}

// Whether an earlier run left anything in the work folder.
bool anyLeftovers(const platform::InstallFolder &work)
{
    // The journal and the manifest are not in this list, because recover asks only after finding
    // neither. A name that cannot be looked at counts as present, so that clearing is at least
    // tried.
    for (const std::string &name :
         {std::string(platform::updateBackupFolderName()), std::string(platform::updateDiscardedFolderName()),
          std::string(platform::updateJournalFileName()) + ".tmp",
          std::string(platform::updateBackupManifestFileName()) + ".tmp"}) {
        platform::InstallFolder::Facts facts;
        unsigned long ignored = 0;
        if (!work.facts(name, &facts, &ignored) || facts.kind != platform::PathKind::Missing)
            return true;
    }
    return false;
}

// Carries out a recovery that has a plan or backups to act on; *done tells what was done.
StepResult carryOut(const Recovery &recovery, Installer &installer, const platform::InstallFolder &work,
                    const platform::InstallFolder &app, UpdaterLog &log, std::string *done)
{
    const std::string files = std::to_string(recovery.plan.entries.size()) + " files";
    switch (recovery.way) {
    // recover deals with Leftovers before calling this, so in practice this branch serves Finish.
    case Recovery::Way::Leftovers:
    case Recovery::Way::Finish:
        *done = "finished the install of " + files;
        return installer.finish();
    case Recovery::Way::Undo: {
        *done = "undid the install of " + files;
        const StepResult marked
            = recovery.markJournal ? installer.saveJournal(InstallJournal::State::RollingBack) : StepResult::done();
        // Undoing goes ahead without the mark, since the state left in the journal leads a later
        // recovery to undo as well.
        if (!marked)
            log.write("recover: cannot mark the journal, err=" + std::to_string(marked.error()));
        const StepResult undone = installer.rollBack();
        // finish() deletes the backups, so it must not run while any file is still to be restored
        // from them.
        return undone ? installer.finish() : undone;
    }
    case Recovery::Way::UndoEveryBackup:
        *done = "restored every backup";
        break;
    }
    const StepResult restored = restoreEveryBackup(work, app, std::string());
    return restored ? installer.finish() : restored;
}

} // namespace

// Needs m_app and m_work open and the lock held. True means that the installation is whole,
// including when there was nothing to do; install refuses to go on after false.
bool Updater::recover(const std::string &appFolder)
{
    StepClock clock;
    InstallJournal journal, manifest;
    Found journalFound = readPlan(m_work, platform::updateJournalFileName(), false, &journal);
    const Found manifestFound = readPlan(m_work, platform::updateBackupManifestFileName(), true, &manifest);
    // A journal for another folder must not steer moves in this one. Treated as unreadable, it
    // leaves the decision to the manifest.
    if (journalFound == Found::Whole && comparable(journal.appFolder) != comparable(appFolder)) {
        m_log.write("recover: journal is for another folder: " + journal.appFolder);
        journalFound = Found::Unreadable;
    }
    const Recovery recovery = chooseRecovery(journalFound, journal, manifestFound, manifest);
    // With no staging folder given, finish() leaves that folder alone; in an install it may hold
    // the files about to be installed.
    Installer installer(recovery.plan, m_app, m_work, nullptr, m_log, m_timings);
    if (recovery.way == Recovery::Way::Leftovers) {
        // Only what is there: a run with nothing to recover changes nothing.
        const StepResult cleared = anyLeftovers(m_work) ? installer.finish() : StepResult::done();
        if (!cleared)
            m_log.step("recover", false, cleared.error(), clock.elapsed(), "cannot remove leftovers");
        return cleared.ok();
    }
    std::string done;
    const StepResult result = carryOut(recovery, installer, m_work, m_app, m_log, &done);
    m_log.step("recover", result.ok(), result.error(), clock.elapsed(),
               result ? done + (recovery.reason.empty() ? std::string() : " (" + recovery.reason + ")")
                      : "installation not whole");
    // Leftovers alone returned above without a record, so the client hears only of an install that
    // was finished or undone. A recovery that failed is not recorded either. The count is 0 when
    // the backups were restored without a plan.
    if (result)
        record(recovery.outcome, recovery.reason, static_cast<int>(recovery.plan.entries.size()));
    return result.ok();
}

// lockForRecovery returning false is not necessarily a failure: with no work folder, `code` comes
// back as Done. The lock is released before closeWorkFolder because its file lies in the folder to
// be removed.
int Updater::recoverOnly(const CommandLine &line)
{
    m_log.write("start: recovery of " + line.appFolder);
    int code = NotDone;
    if (!lockForRecovery(line, &code))
        return code;
    code = recover(line.appFolder) ? Done : NotDone;
    m_lock.release();
    closeWorkFolder();
    return code;
}

// True means that the lock is held and the caller must release it; *code then says nothing. False
// means that *code is the final answer, and where it is not set here the caller's NotDone stands.
bool Updater::lockForRecovery(const CommandLine &line, int *code)
{
    StepClock clock;
    unsigned long error = 0;
    // Opened without creating it, so that asking for a recovery leaves no trace beside an
    // installation that needs none.
    if (!openWorkFolder(line.appFolder, false, &error)) {
        *code = error == 0 ? Done : NotDone;
        m_log.step("recover", error == 0, error, clock.elapsed(),
                   error == 0 ? "nothing to recover" : "cannot open the work folder of " + line.appFolder);
        return false;
    }
    if (!m_app.open(line.appFolder, &error)) {
        m_log.step("recover", false, error, clock.elapsed(), "cannot open the application folder " + line.appFolder);
        return false;
    }
    const std::string lockFile = platform::joinPath(m_work.path(), platform::updateLockFileName());
    platform::InstallLock::Result locked;
    // An updater still at work there finishes first, unless all its files are in place:
    // then the installation is whole (the new version) and that updater only watches the
    // program it restarted, which may well be the client asking now.
    while ((locked = m_lock.acquire(lockFile, &error)) == platform::InstallLock::Result::HeldByOther) {
        // The journal is read without the lock. It is replaced by a rename, so a reader gets the
        // old text or the new one; if it cannot be read or parsed, the wait just goes on.
        std::string text;
        InstallJournal journal;
        unsigned long ignored = 0;
        if (m_work.readFile(platform::updateJournalFileName(), &text, &ignored)
            && InstallJournal::parse(text, platform::fileNamesIgnoreCase(), &journal)
            && (journal.state == InstallJournal::State::Committed
                || journal.state == InstallJournal::State::Checking)) {
            *code = Done;
            m_log.step("recover", true, 0, clock.elapsed(), "install in place, its updater is finishing it");
            return false;
        }
        // Checked after an attempt at the lock, so the lock is tried at least once even with a
        // limit of 0. With a limit of 1000 ms there are about ten tries, 100 ms apart.
        if (clock.elapsed() >= m_timings.recoverLockWaitMs)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (locked == platform::InstallLock::Result::Acquired)
        return true;
    // The lock can also fail because the other updater removed the folder between two attempts.
    // The name is looked up afresh in the parent, since m_work was opened earlier and cannot tell
    // whether the name still exists.
    platform::InstallFolder::Facts facts;
    unsigned long ignored = 0;
    // The updater at work has finished and removed its work folder: nothing is left to do.
    const bool finished = m_appParent.facts(m_workName, &facts, &ignored) && facts.kind == platform::PathKind::Missing;
    *code = finished ? Done : NotDone;
    if (finished)
        m_log.step("recover", true, 0, clock.elapsed(), "the updater at work has finished");
    else
        m_log.step("lock", false, error, clock.elapsed(), "cannot lock " + m_work.path());
    return false;
}
