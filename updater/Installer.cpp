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

} // namespace

Installer::Installer(InstallJournal journal, const std::string &workFolder, UpdaterLog &log,
                     const UpdaterTimings &timings, Checkpoint checkpoint)
    : m_journal(std::move(journal))
    , m_workFolder(workFolder)
    , m_log(log)
    , m_timings(timings)
    , m_checkpoint(std::move(checkpoint))
{
}

std::string Installer::journalPath() const
{
    return platform::joinPath(m_workFolder, platform::updateJournalFileName());
}

std::string Installer::backupFolder() const
{
    return platform::joinPath(m_workFolder, platform::updateBackupFolderName());
}

std::string Installer::installedPath(const std::string &relative) const
{
    return platform::joinPath(m_journal.appFolder, relative);
}

std::string Installer::backupPath(const std::string &relative) const
{
    return platform::joinPath(backupFolder(), relative);
}

std::string Installer::stagedPath(const std::string &relative) const
{
    return platform::joinPath(m_journal.stagingFolder, relative);
}

bool Installer::saveJournal(InstallJournal::State state, unsigned long *error)
{
    m_journal.state = state;
    return platform::writeFileDurably(journalPath(), m_journal.serialize(), error);
}

bool Installer::moveWithRetry(const std::string &from, const std::string &to, bool replace, unsigned long *error)
{
    const auto start = std::chrono::steady_clock::now();
    int pauseMs = m_timings.retryFirstPauseMs;
    int retries = 0;
    for (;;) {
        if (platform::moveFile(from, to, replace, error)) {
            m_touchedFolders.insert(platform::parentFolder(from));
            m_touchedFolders.insert(platform::parentFolder(to));
            if (retries > 0)
                m_log.write("move " + to + ": done after " + std::to_string(retries) + " retries, "
                            + std::to_string(msSince(start)) + " ms");
            return true;
        }
        const bool transient = platform::isTransientFileError(*error);
        if (!transient || msSince(start) + pauseMs > m_timings.retryPerFileMs
            || m_retriedMs + pauseMs > m_timings.retryTotalMs) {
            if (retries > 0)
                m_log.write("move " + to + ": gave up after " + std::to_string(retries) + " retries, "
                            + std::to_string(msSince(start)) + " ms, err=" + std::to_string(*error));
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
    if (!platform::makeFolderPath(platform::parentFolder(backup), error)) {
        *reason = "cannot create the backup folder of " + entry.path;
        return false;
    }
    if (!moveWithRetry(installedPath(entry.path), backup, false, error)) {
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
    if (!moveWithRetry(stagedPath(entry.path), installedPath(entry.path), false, error)) {
        *reason = "cannot move into place " + entry.path;
        return false;
    }
    ++m_filesMoved;
    if (m_checkpoint)
        m_checkpoint("file " + std::to_string(number));
    return true;
}

bool Installer::flushMoves(std::string *reason, unsigned long *error)
{
    for (const std::string &folder : m_touchedFolders) {
        if (!platform::flushFolder(folder, error)) {
            *reason = "cannot flush folder " + folder;
            return false;
        }
    }
    m_touchedFolders.clear();
    return true;
}

bool Installer::apply(std::string *reason, unsigned long *error)
{
    for (const std::string &folder : m_journal.newFolders) {
        if (!platform::makeFolder(installedPath(folder), error)) {
            *reason = "cannot create folder " + folder;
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
        const std::string installed = installedPath(it->path);
        const std::string backup = backupPath(it->path);
        unsigned long ignored = 0;
        if (platform::pathKind(backup, &ignored) == platform::PathKind::File) {
            // The old file is in the backup: the new one (if it came) gives way to it.
            if (!moveWithRetry(backup, installed, true, error)) {
                m_log.write("roll back " + it->path + ": cannot restore the old file, err=" + std::to_string(*error));
                whole = false;
            }
        } else if (!it->existed) {
            if (!platform::removeFile(installed, error)) {
                m_log.write("roll back " + it->path + ": cannot remove the new file, err=" + std::to_string(*error));
                whole = false;
            }
        }
        // Otherwise the installed file was never moved.
    }
    for (auto it = m_journal.newFolders.rbegin(); it != m_journal.newFolders.rend(); ++it) {
        unsigned long ignored = 0;
        platform::removeEmptyFolder(installedPath(*it), &ignored);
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
    if (!platform::removeTree(backupFolder(), error))
        return false;
    // A staging folder left behind is harmless (the client removes it at its next
    // update check); backups are not, so only they keep the journal.
    unsigned long stagingError = 0;
    if (!platform::removeTree(m_journal.stagingFolder, &stagingError))
        m_log.write("cannot remove the staging folder, err=" + std::to_string(stagingError));
    // The journal goes last: while it exists, the next run finishes this again.
    return platform::removeFile(journalPath(), error);
}
