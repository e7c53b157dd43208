#pragma once

#include "platform/InstallFolder.h"
#include "updater/InstallJournal.h"
#include "updater/StepResult.h"
#include "updater/UpdaterTimings.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class UpdaterLog;

// Carries out the moves a journal describes, and undoes or finishes them. Every move is
// one rename on one volume between folders held open since they were checked; what has
// happened to a file is read from where it is, so undoing works from any point, also after
// the updater was killed or the power went.
class Installer
{
public:
    // A test hook called at each point where the updater may be cut short: "validated"
    // (the client has gone), "preflight" (staged files checked), "journal",
    // "between <n>" (file n, counted from 1, is in the backup and not yet replaced),
    // "file <n>" (file n is in place), "commit" (every file in place, the health check
    // next), "health" (the new version runs within its check) and "checked" (passed).
    using Checkpoint = std::function<void(const std::string &)>;

    // staging is null in the recovery form, which never touches anything outside the
    // application folder and the work folder.
    Installer(InstallJournal journal, const platform::InstallFolder &app, const platform::InstallFolder &work,
              const platform::InstallFolder *staging, UpdaterLog &log, const UpdaterTimings &timings,
              Checkpoint checkpoint = Checkpoint());

    const InstallJournal &journal() const { return m_journal; }
    std::string journalPath() const;

    // Records a state durably (temporary file, flush, rename, folder flush).
    StepResult saveJournal(InstallJournal::State state);
    // Records the plan beside the backups, before the journal that refers to it.
    StepResult saveManifest();
    // What each staged file was when it was checked (volume and file number), so that a
    // file swapped for another after the check is found when it arrives.
    void setCheckedFiles(std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> checked);
    // Moves the installed files aside and then the staged files into place, the
    // program file last. The first failure ends it; the caller rolls back.
    StepResult apply();
    // Puts every installed file back as it was and removes what the install added.
    // Done when the old version is whole again; otherwise the last failure.
    StepResult rollBack();
    // After a commit or a rollback: removes the manifest, the backups, the staging folder
    // (not in the recovery form) and the journal, in that order, each step on the disk
    // before the next, so a cut here is finished by the next run.
    StepResult finish();

    int filesMoved() const { return m_filesMoved; }

private:
    enum class Root { App, Work, Staging };

    StepResult moveAside(const InstallJournal::Entry &entry, int number);
    StepResult moveIntoPlace(const InstallJournal::Entry &entry, int number);
    StepResult flushMoves();
    // Failures carry no reason: the caller names what could not be moved.
    StepResult moveWithRetry(Root from, const std::string &fromPath, Root to, const std::string &toPath,
                             bool replace);
    StepResult restoreEntry(const InstallJournal::Entry &entry);
    const platform::InstallFolder &folder(Root root) const;
    static std::string backupPath(const std::string &relative);

    InstallJournal m_journal;
    const platform::InstallFolder &m_app;
    const platform::InstallFolder &m_work;
    const platform::InstallFolder *m_staging;
    UpdaterLog &m_log;
    UpdaterTimings m_timings;
    Checkpoint m_checkpoint;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> m_checked;
    // Folders whose entries changed since the last flush: those that gained a name and
    // those that lost one.
    std::set<std::pair<Root, std::string>> m_movedTo;
    std::set<std::pair<Root, std::string>> m_movedFrom;
    long long m_retriedMs = 0;
    int m_filesMoved = 0;
};
