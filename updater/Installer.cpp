#include "updater/Installer.h"

#include "platform/InstallFiles.h"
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

bool Installer::saveJournal(InstallJournal::State state, unsigned long *error)
{
    m_journal.state = state;
    return m_work.writeFileDurably(platform::updateJournalFileName(), m_journal.serialize(), error);
}

bool Installer::saveManifest(unsigned long *error)
{
    return m_work.writeFileDurably(platform::updateBackupManifestFileName(), m_journal.serializeManifest(), error);
}

void Installer::setCheckedFiles(std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> checked)
{
    m_checked = std::move(checked);
}

bool Installer::moveWithRetry(Root from, const std::string &fromPath, Root to, const std::string &toPath, bool replace,
                              unsigned long *error)
{
    const auto start = std::chrono::steady_clock::now();
    int pauseMs = m_timings.retryFirstPauseMs;
    int retries = 0;
    for (;;) {
        if (folder(from).moveFile(fromPath, folder(to), toPath, replace, error)) {
            m_movedFrom.insert({from, parentOf(fromPath)});
            m_movedTo.insert({to, parentOf(toPath)});
            if (retries > 0)
                m_log.write("move " + folder(to).pathOf(toPath) + ": done after " + std::to_string(retries)
                            + " retries, " + std::to_string(msSince(start)) + " ms");
            return true;
        }
        const bool transient = platform::isTransientFileError(*error);
        if (!transient || msSince(start) + pauseMs > m_timings.retryPerFileMs
            || m_retriedMs + pauseMs > m_timings.retryTotalMs) {
            if (retries > 0)
                m_log.write("move " + folder(to).pathOf(toPath) + ": gave up after " + std::to_string(retries)
                            + " retries, " + std::to_string(msSince(start)) + " ms, err=" + std::to_string(*error));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        m_retriedMs += pauseMs;
        ++retries;
        pauseMs = std::min(pauseMs * 2, m_timings.retryLongestPauseMs);
    }
}

bool Installer::moveAside(const InstallJournal::Entry &entry, int number, std::string *reason, unsigned long *error)
{
    const std::string backup = backupPath(entry.path);
    if (!m_work.makeFolderPath(parentOf(backup), error)) {
        *reason = "cannot create the backup folder of " + entry.path;
        return false;
    }
    if (!moveWithRetry(Root::App, entry.path, Root::Work, backup, false, error)) {
        *reason = "cannot move aside " + entry.path;
        return false;
    }
    if (m_checkpoint)
        m_checkpoint("between " + std::to_string(number));
    return true;
}

bool Installer::moveIntoPlace(const InstallJournal::Entry &entry, int number, std::string *reason,
                              unsigned long *error)
{
    if (!moveWithRetry(Root::Staging, entry.path, Root::App, entry.path, false, error)) {
        *reason = "cannot move into place " + entry.path;
        return false;
    }
    ++m_filesMoved;
    // The rename moved whatever bore the name: it must be the file that was checked.
    platform::InstallFolder::Facts arrived;
    const auto checked = m_checked.find(entry.path);
    if (!m_app.facts(entry.path, &arrived, error) || arrived.kind != platform::PathKind::File || arrived.links != 1
        || (checked != m_checked.end()
            && (arrived.volume != checked->second.first || arrived.file != checked->second.second))) {
        *reason = "staged file was changed after its check: " + entry.path;
        *error = 0;
        return false;
    }
    if (m_checkpoint)
        m_checkpoint("file " + std::to_string(number));
    return true;
}

bool Installer::flushMoves(std::string *reason, unsigned long *error)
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
        unsigned long ignored = 0;
        if (!touched.second.empty() && folder(touched.first).facts(touched.second, &facts, &ignored)
            && facts.kind == platform::PathKind::Missing)
            continue;
        if (!folder(touched.first).flush(touched.second, error)) {
            *reason = "cannot flush folder " + folder(touched.first).pathOf(touched.second);
            return false;
        }
    }
    m_movedTo.clear();
    m_movedFrom.clear();
    return true;
}

bool Installer::apply(std::string *reason, unsigned long *error)
{
    if (!m_staging) {
        *reason = "no staging folder";
        *error = 0;
        return false;
    }
    for (const std::string &newFolder : m_journal.newFolders) {
        if (!m_app.makeFolder(newFolder, error)) {
            *reason = "cannot create folder " + newFolder;
            return false;
        }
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
    for (std::size_t i = 0; i < others; ++i) {
        if (m_journal.entries[i].existed && !moveAside(m_journal.entries[i], static_cast<int>(i + 1), reason, error))
            return false;
    }
    if (!flushMoves(reason, error))
        return false;
    for (std::size_t i = 0; i < others; ++i) {
        if (!moveIntoPlace(m_journal.entries[i], static_cast<int>(i + 1), reason, error))
            return false;
    }
    if (programLast) {
        const InstallJournal::Entry &program = m_journal.entries.back();
        if (program.existed
            && (!flushMoves(reason, error) || !moveAside(program, static_cast<int>(count), reason, error)))
            return false;
        if (!flushMoves(reason, error) || !moveIntoPlace(program, static_cast<int>(count), reason, error))
            return false;
    }
    return flushMoves(reason, error);
}

bool Installer::rollBack(unsigned long *error)
{
    bool whole = true;
    for (auto it = m_journal.entries.rbegin(); it != m_journal.entries.rend(); ++it) {
        const std::string backup = backupPath(it->path);
        platform::InstallFolder::Facts saved;
        unsigned long ignored = 0;
        if (m_work.facts(backup, &saved, &ignored) && saved.kind == platform::PathKind::File) {
            // The old file is in the backup: the new one (if it came) gives way to it. It
            // may be the running program, whose file Windows lets be renamed but not
            // replaced, so it is moved aside first.
            const std::string discarded = std::string(platform::updateDiscardedFolderName()) + "/" + it->path;
            platform::InstallFolder::Facts current;
            // Whatever bears the name (a link swapped in included) goes aside, never followed.
            const bool present
                = !m_app.facts(it->path, &current, &ignored) || current.kind != platform::PathKind::Missing;
            if (present
                && (!m_work.makeFolderPath(parentOf(discarded), error)
                    || !moveWithRetry(Root::App, it->path, Root::Work, discarded, true, error))) {
                m_log.write("roll back " + it->path + ": cannot move the new file aside, err=" + std::to_string(*error));
                whole = false;
            } else if (!moveWithRetry(Root::Work, backup, Root::App, it->path, false, error)) {
                m_log.write("roll back " + it->path + ": cannot restore the old file, err=" + std::to_string(*error));
                whole = false;
            }
        } else if (!it->existed) {
            if (!m_app.removeFile(it->path, error)) {
                m_log.write("roll back " + it->path + ": cannot remove the new file, err=" + std::to_string(*error));
                whole = false;
            }
            m_movedFrom.insert({Root::App, parentOf(it->path)});
        }
        // Otherwise the installed file was never moved.
    }
    for (auto it = m_journal.newFolders.rbegin(); it != m_journal.newFolders.rend(); ++it) {
        unsigned long ignored = 0;
        if (m_app.removeEmptyFolder(*it, &ignored))
            m_movedFrom.insert({Root::App, parentOf(*it)});
    }
    // Durable before the journal that describes the way back can go.
    std::string reason;
    if (!flushMoves(&reason, error)) {
        m_log.write("roll back: " + reason + ", err=" + std::to_string(*error));
        whole = false;
    }
    return whole;
}

bool Installer::finish(unsigned long *error)
{
    // Without the manifest, the backups left are leftovers of a finished install, whatever
    // becomes of the journal.
    if (!m_work.removeFile(platform::updateBackupManifestFileName(), error) || !m_work.flush(std::string(), error)
        || !m_work.removeTree(platform::updateBackupFolderName(), error) || !m_work.flush(std::string(), error))
        return false;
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
    return m_work.removeFile(platform::updateJournalFileName(), error) && m_work.flush(std::string(), error);
}
