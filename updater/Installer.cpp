#include "updater/Installer.h"

#include "platform/FileSystem.h"
#include "platform/SafeRelativePath.h"
#include "platform/UpdateFileNames.h"
#include "updater/UpdaterLog.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The folder part of a relative path ("" at the top).
std::string parentOf(const std::string &relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

} // namespace

Installer::Installer(InstallJournal journal, const platform::InstallFolder &app, const platform::InstallFolder &work,
                     const platform::InstallFolder *staging, UpdaterLog &log, const UpdaterTimings &timings,
                     Checkpoint checkpoint)
    : m_journal(std::move(journal))
    , m_app(app)
    , m_work(work)
    , m_staging(staging)
    , m_log(log)
    , m_timings(timings)
    , m_checkpoint(std::move(checkpoint))
{
}

std::string Installer::journalPath() const
{
    return m_work.pathOf(platform::updateJournalFileName());
}

std::string Installer::backupPath(const std::string &relative)
{
    return std::string(platform::updateBackupFolderName()) + "/" + relative;
}

const platform::InstallFolder &Installer::folder(Root root) const
{
    switch (root) {
    case Root::App:
        return m_app;
    case Root::Work:
        return m_work;
    case Root::Staging:
        break;
    }
    return *m_staging;
}

StepResult Installer::saveJournal(InstallJournal::State state)
{
    m_journal.state = state;
    unsigned long error = 0;
    if (!m_work.writeFileDurably(platform::updateJournalFileName(), m_journal.serialize(), &error))
        return StepResult::failed("cannot write the install journal", error);
    return StepResult::done();
}

StepResult Installer::saveManifest()
{
    unsigned long error = 0;
    if (!m_work.writeFileDurably(platform::updateBackupManifestFileName(), m_journal.serializeManifest(), &error))
        return StepResult::failed("cannot write the backup manifest", error);
    return StepResult::done();
}

void Installer::setCheckedFiles(std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> checked)
{
    m_checked = std::move(checked);
}

StepResult Installer::moveWithRetry(Root from, const std::string &fromPath, Root to, const std::string &toPath,
                                     bool replace)
{
    const auto start = std::chrono::steady_clock::now();
    int pauseMs = m_timings.retryFirstPauseMs;
    int retries = 0;
    for (;;) {
        unsigned long error = 0;
        if (folder(from).moveFile(fromPath, folder(to), toPath, replace, &error)) {
            m_movedFrom.insert({from, parentOf(fromPath)});
            m_movedTo.insert({to, parentOf(toPath)});
            if (retries > 0)
                m_log.write("move " + folder(to).pathOf(toPath) + ": done after " + std::to_string(retries)
                            + " retries, " + std::to_string(msSince(start)) + " ms");
            return StepResult::done();
        }
        const bool transient = platform::isTransientFileError(error);
        if (!transient || msSince(start) + pauseMs > m_timings.retryPerFileMs
            || m_retriedMs + pauseMs > m_timings.retryTotalMs) {
            if (retries > 0)
                m_log.write("move " + folder(to).pathOf(toPath) + ": gave up after " + std::to_string(retries)
                            + " retries, " + std::to_string(msSince(start)) + " ms, err=" + std::to_string(error));
            return StepResult::failed(std::string(), error);
        }
        // Said once, at the first refusal, so that the log shows which file was held.
        if (retries == 0)
            m_log.write("move " + folder(to).pathOf(toPath) + ": held, err=" + std::to_string(error) + ", retrying");
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        m_retriedMs += pauseMs;
        ++retries;
        pauseMs = std::min(pauseMs * 2, m_timings.retryLongestPauseMs);
    }
}

StepResult Installer::moveAside(const InstallJournal::Entry &entry, int number)
{
    const std::string backup = backupPath(entry.path);
    unsigned long error = 0;
    if (!m_work.makeFolderPath(parentOf(backup), &error))
        return StepResult::failed("cannot create the backup folder of " + entry.path, error);
    const StepResult moved = moveWithRetry(Root::App, entry.path, Root::Work, backup, false);
    if (!moved)
        return moved.because("cannot move aside " + entry.path);
    if (m_checkpoint)
        m_checkpoint("between " + std::to_string(number));
    return StepResult::done();
}

StepResult Installer::moveIntoPlace(const InstallJournal::Entry &entry, int number)
{
    const StepResult moved = moveWithRetry(Root::Staging, entry.path, Root::App, entry.path, false);
    if (!moved)
        return moved.because("cannot move into place " + entry.path);
    ++m_filesMoved;
    // The rename moved whatever bore the name: it must be the file that was checked.
    platform::InstallFolder::Facts arrived;
    unsigned long ignored = 0;
    const auto checked = m_checked.find(entry.path);
    if (!m_app.facts(entry.path, &arrived, &ignored) || arrived.kind != platform::PathKind::File
        || arrived.links != 1
        || (checked != m_checked.end()
            && (arrived.volume != checked->second.first || arrived.file != checked->second.second)))
        return StepResult::failed("staged file was changed after its check: " + entry.path);
    if (m_checkpoint)
        m_checkpoint("file " + std::to_string(number));
    return StepResult::done();
}

StepResult Installer::flushMoves()
{
    // The folders that gained a name first: a cut between the flushes then finds a file
    // in both places, never in neither.
    std::vector<std::pair<Root, std::string>> order(m_movedTo.begin(), m_movedTo.end());
    for (const auto &touched : m_movedFrom) {
        if (!m_movedTo.count(touched))
            order.push_back(touched);
    }
    for (const auto &touched : order) {
        // A folder removed since (a new folder undone) is flushed in its parent.
        platform::InstallFolder::Facts facts;
        unsigned long error = 0;
        if (!touched.second.empty() && folder(touched.first).facts(touched.second, &facts, &error)
            && facts.kind == platform::PathKind::Missing)
            continue;
        if (!folder(touched.first).flush(touched.second, &error))
            return StepResult::failed("cannot flush folder " + folder(touched.first).pathOf(touched.second), error);
    }
    m_movedTo.clear();
    m_movedFrom.clear();
    return StepResult::done();
}

StepResult Installer::apply()
{
    if (!m_staging)
        return StepResult::failed("no staging folder");
    for (const std::string &newFolder : m_journal.newFolders) {
        unsigned long error = 0;
        if (!m_app.makeFolder(newFolder, &error))
            return StepResult::failed("cannot create folder " + newFolder, error);
    }
    // Passes with one flush of the folders they touched after each, instead of a flush
    // per move:
    // the installed files go into the backup, then the staged files into place. A
    // flush between the two moves of a file keeps a staged file from ever being found
    // in place while its old file is in neither place. The program goes last, on its
    // own, so that it is missing only for one flush: a start of the client is what
    // finishes an install cut short.
    const std::size_t count = m_journal.entries.size();
    const bool programLast = count > 0
        && platform::relativePathKey(m_journal.entries.back().path, platform::fileNamesIgnoreCase())
            == platform::relativePathKey(m_journal.programName, platform::fileNamesIgnoreCase());
    const std::size_t others = programLast ? count - 1 : count;
    StepResult result = StepResult::done();
    for (std::size_t i = 0; i < others && result; ++i) {
        if (m_journal.entries[i].existed)
            result = moveAside(m_journal.entries[i], static_cast<int>(i + 1));
    }
    if (result)
        result = flushMoves();
    for (std::size_t i = 0; i < others && result; ++i)
        result = moveIntoPlace(m_journal.entries[i], static_cast<int>(i + 1));
    if (result && programLast) {
        const InstallJournal::Entry &program = m_journal.entries.back();
        if (program.existed && (result = flushMoves()))
            result = moveAside(program, static_cast<int>(count));
        if (result && (result = flushMoves()))
            result = moveIntoPlace(program, static_cast<int>(count));
    }
    return result ? flushMoves() : result;
}

StepResult Installer::restoreEntry(const InstallJournal::Entry &entry)
{
    const std::string backup = backupPath(entry.path);
    platform::InstallFolder::Facts saved;
    unsigned long error = 0;
    if (m_work.facts(backup, &saved, &error) && saved.kind == platform::PathKind::File) {
        // The old file is in the backup: the new one (if it came) gives way to it. It
        // may be the running program, whose file Windows lets be renamed but not
        // replaced, so it is moved aside first.
        const std::string discarded = std::string(platform::updateDiscardedFolderName()) + "/" + entry.path;
        platform::InstallFolder::Facts current;
        // Whatever bears the name (a link swapped in included) goes aside, never followed.
        const bool present = !m_app.facts(entry.path, &current, &error) || current.kind != platform::PathKind::Missing;
        if (present && !m_work.makeFolderPath(parentOf(discarded), &error))
            return StepResult::failed("cannot move the new file aside", error);
        const StepResult aside
            = present ? moveWithRetry(Root::App, entry.path, Root::Work, discarded, true) : StepResult::done();
        if (!aside)
            return aside.because("cannot move the new file aside");
        return moveWithRetry(Root::Work, backup, Root::App, entry.path, false).because("cannot restore the old file");
    }
    if (!entry.existed) {
        m_movedFrom.insert({Root::App, parentOf(entry.path)});
        if (!m_app.removeFile(entry.path, &error))
            return StepResult::failed("cannot remove the new file", error);
    }
    // Otherwise the installed file was never moved.
    return StepResult::done();
}

StepResult Installer::rollBack()
{
    StepResult result = StepResult::done();
    for (auto it = m_journal.entries.rbegin(); it != m_journal.entries.rend(); ++it) {
        const StepResult restored = restoreEntry(*it);
        if (!restored) {
            m_log.write("roll back " + it->path + ": " + restored.reason() + ", err=" + std::to_string(restored.error()));
            result = restored;
        }
    }
    for (auto it = m_journal.newFolders.rbegin(); it != m_journal.newFolders.rend(); ++it) {
        unsigned long ignored = 0;
        if (m_app.removeEmptyFolder(*it, &ignored))
            m_movedFrom.insert({Root::App, parentOf(*it)});
    }
    // Durable before the journal that describes the way back can go.
    const StepResult flushed = flushMoves();
    if (!flushed) {
        m_log.write("roll back: " + flushed.reason() + ", err=" + std::to_string(flushed.error()));
        result = flushed;
    }
    return result;
}

StepResult Installer::finish()
{
    // Without the manifest, the backups left are leftovers of a finished install, whatever
    // becomes of the journal.
    unsigned long error = 0;
    if (!m_work.removeFile(platform::updateBackupManifestFileName(), &error) || !m_work.flush(std::string(), &error)
        || !m_work.removeTree(platform::updateBackupFolderName(), &error) || !m_work.flush(std::string(), &error))
        return StepResult::failed("cannot remove the backups", error);
    // A discarded file that cannot go yet (a program still running) is harmless where it
    // is, outside the application folder; the next run removes it.
    unsigned long discardError = 0;
    if (!m_work.removeTree(platform::updateDiscardedFolderName(), &discardError))
        m_log.write("cannot remove the discarded files yet, err=" + std::to_string(discardError));
    if (m_staging) {
        // A staging folder left behind is harmless (the client removes it at its next
        // update check); backups are not, so only they keep the journal.
        unsigned long stagingError = 0;
        if (!m_staging->removeTree(std::string(), &stagingError))
            m_log.write("cannot empty the staging folder, err=" + std::to_string(stagingError));
    }
    // The journal goes last: while it exists, the next run finishes this again.
    unsigned long ignored = 0;
    m_work.removeFile(std::string(platform::updateJournalFileName()) + ".tmp", &ignored);
    m_work.removeFile(std::string(platform::updateBackupManifestFileName()) + ".tmp", &ignored);
    if (!m_work.removeFile(platform::updateJournalFileName(), &error) || !m_work.flush(std::string(), &error))
        return StepResult::failed("cannot remove the install journal", error);
    return StepResult::done();
}
