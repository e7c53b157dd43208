#pragma once

#include "platform/InstallFolder.h"
#include "updater/CommandLine.h"
#include "updater/Installer.h"
#include "updater/UpdaterLog.h"
#include "updater/UpdaterTimings.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class ProcessWatch;
}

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
    int install(const CommandLine &line);
    int recoverOnly(const CommandLine &line);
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
    // Checks made before anything is touched; false with the reason to refuse.
    bool validate(const CommandLine &line, std::vector<std::string> *entries, std::string *reason,
                  unsigned long *error);
    // Waits for the client to end; false when it would not (then nothing is touched).
    bool waitForClient(const CommandLine &line);
    // Checks made once the client is gone; plans the journal.
    bool preflight(const CommandLine &line, const std::vector<std::string> &entries, InstallJournal *journal,
                   std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> *checked, std::string *reason,
                   unsigned long *error);
    bool startProgram(const std::string &appFolder, const std::string &programName, platform::ProcessWatch *watch);
    // Undoes an install, removes its traces and starts the old program.
    void rollBackAndRestart(Installer &installer, const CommandLine &line, const std::string &reason);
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
    UpdaterLog m_log;
    long long m_startMs = 0;
};
