#pragma once

#include "platform/InstallFolder.h"
#include "platform/InstallLock.h"
#include "platform/ProcessWatch.h"
#include "updater/CommandLine.h"
#include "updater/Installer.h"
#include "updater/StepResult.h"
#include "updater/UpdaterLog.h"
#include "updater/UpdaterTimings.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The external updater: takes over from the client that started it, installs the staged
// files into the application folder and starts the program again; or, in the recovery
// form, finishes or undoes an install that was cut short and starts nothing.
class Updater
{
public:
    // Exit codes.
    enum { Done = 0, NotDone = 1, BadCommandLine = 2, AnotherUpdater = 3 };

    explicit Updater(const UpdaterTimings &timings, Installer::Checkpoint checkpoint = Installer::Checkpoint());

    int run(const std::vector<std::string> &arguments);

private:
    // How far an install has come, which tells its failure exit what to undo.
    enum class Stage {
        // Another updater holds the lock: nothing here is touched, started or recorded.
        OtherUpdater,
        // The client may still run: nothing is touched or started.
        ClientRunning,
        // The client is gone and nothing is changed yet.
        Untouched,
        // The manifest and the journal are being written: they go again.
        Journaling,
        // Files may have moved: the install is rolled back.
        Moving,
    };
    using Step = StepResult (Updater::*)(const CommandLine &line);

    int install(const CommandLine &line);
    // Every step of an install in turn, up to the first failure.
    StepResult installSteps(const CommandLine &line);
    // The one way out of a failed install: undoes what its stage calls for, starts the
    // old program when the client is gone and records the outcome.
    int failInstall(const CommandLine &line, const StepResult &failure);
    int recoverOnly(const CommandLine &line);
    // Takes the lock of the work folder for recoverOnly, waiting for an updater at work;
    // false with the exit code when the recovery ends here.
    bool lockForRecovery(const CommandLine &line, int *code);

    // The steps of an install, each timed and logged under its name.
    StepResult validate(const CommandLine &line);
    StepResult lockWorkFolder(const CommandLine &line);
    // Waits for the client to end; a failure when it would not (then nothing is touched).
    StepResult waitForClient(const CommandLine &line);
    StepResult preflight(const CommandLine &line);
    StepResult writeJournal(const CommandLine &line);
    StepResult applyFiles(const CommandLine &line);
    StepResult markInPlace(const CommandLine &line);
    StepResult startNewVersion(const CommandLine &line);
    StepResult watchHealth(const CommandLine &line);
    void cleanUp(const CommandLine &line);

    // Parts of validate and preflight.
    StepResult openFolders(const CommandLine &line);
    StepResult readList(const CommandLine &line);
    StepResult checkEntry(const std::string &entry) const;
    StepResult planJournal(const CommandLine &line, std::vector<int> *modes, std::set<std::string> *probeFolders);
    StepResult planEntry(const std::string &entry, InstallJournal::Entry *planned, std::vector<int> *modes);
    StepResult planFolders(const std::string &entry, std::set<std::string> *probeFolders,
                           std::set<std::string> *newFolders);
    StepResult prepareFiles(const std::vector<int> &modes);
    StepResult checkRoom(const CommandLine &line, const std::set<std::string> &probeFolders);

    // Finishes or undoes an install recorded in the work folder (open in m_work, the
    // application folder in m_app), and removes what an earlier run left there; true when
    // the installation is whole and no journal is left. Nothing outside the two folders
    // is touched.
    bool recover(const std::string &appFolder);
    // Opens the parent of the application folder and the work folder in it, creating it
    // when asked; false when it is missing or cannot be opened.
    bool openWorkFolder(const std::string &appFolder, bool create, unsigned long *error);
    // Removes the work folder when it is empty.
    void closeWorkFolder();
    // After an install or its rollback in the install form.
    void removeStagingFolder(const CommandLine &line);
    bool startProgram(const std::string &appFolder, const std::string &programName, platform::ProcessWatch *watch);
    // Undoes an install and removes its traces.
    void rollBack(const CommandLine &line);
    void record(const std::string &outcome, const std::string &reason, int files);

    UpdaterTimings m_timings;
    Installer::Checkpoint m_checkpoint;
    std::string m_dataFolder;
    // Held open from their check to the end of the run.
    platform::InstallFolder m_app;
    platform::InstallFolder m_staging;
    platform::InstallFolder m_appParent;
    platform::InstallFolder m_work;
    std::string m_workName;
    platform::InstallLock m_lock;
    bool m_locked = false;
    // The install under way.
    Stage m_stage = Stage::ClientRunning;
    std::vector<std::string> m_entries;
    InstallJournal m_journal;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> m_checked;
    std::unique_ptr<Installer> m_installer;
    std::unique_ptr<platform::ProcessWatch> m_program;
    UpdaterLog m_log;
    long long m_startMs = 0;
};
