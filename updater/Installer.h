#pragma once

#include "updater/InstallJournal.h"
#include "updater/UpdaterTimings.h"

#include <functional>
#include <set>
#include <string>

class UpdaterLog;

// Carries out the moves a journal describes, and undoes or finishes them. Every move is
// one rename on one volume; what has happened to a file is read from where it is, so
// undoing works from any point, also after the updater was killed.
class Installer
{
public:
    // A test hook called at each point where the updater may be cut short: "journal",
    // "between <n>" (file n, counted from 1, is in the backup and not yet replaced),
    // "file <n>" (file n is in place) and "commit".
    using Checkpoint = std::function<void(const std::string &)>;

    Installer(InstallJournal journal, const std::string &workFolder, UpdaterLog &log, const UpdaterTimings &timings,
              Checkpoint checkpoint = Checkpoint());

    const InstallJournal &journal() const { return m_journal; }
    std::string journalPath() const;
    std::string backupFolder() const;

    // Records a state durably (temporary file, flush, rename, folder flush).
    bool saveJournal(InstallJournal::State state, unsigned long *error);
    // Moves the installed files aside and then the staged files into place, the
    // program file last. False with the reason and the error code at the
    // first failure; the caller rolls back.
    bool apply(std::string *reason, unsigned long *error);
    // Puts every installed file back as it was and removes what the install added.
    // True when the old version is whole again.
    bool rollBack(unsigned long *error);
    // After a commit or a rollback: removes the backups, the staging folder and the
    // journal (in that order, so a cut here is finished by the next run).
    bool finish(unsigned long *error);

    int filesMoved() const { return m_filesMoved; }

private:
    bool moveAside(const InstallJournal::Entry &entry, int number, std::string *reason, unsigned long *error);
    bool moveIntoPlace(const InstallJournal::Entry &entry, int number, std::string *reason, unsigned long *error);
    bool flushMoves(std::string *reason, unsigned long *error);
    bool moveWithRetry(const std::string &from, const std::string &to, bool replace, unsigned long *error);
    std::string installedPath(const std::string &relative) const;
    std::string backupPath(const std::string &relative) const;
    std::string stagedPath(const std::string &relative) const;

    InstallJournal m_journal;
    std::string m_workFolder;
    UpdaterLog &m_log;
    UpdaterTimings m_timings;
    Checkpoint m_checkpoint;
    // Folders whose entries changed since the last flush.
    std::set<std::string> m_touchedFolders;
    long long m_retriedMs = 0;
    int m_filesMoved = 0;
};
