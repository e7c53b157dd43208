#pragma once

#include <string>
#include <vector>

// What an install moves where, written durably before the first change so that an
// install cut short at any point can be finished or undone. Each file goes through
// renames only (installed file -> backup, staged file -> installed file), so its state
// is read from which of the three places hold it.
struct InstallJournal
{
    enum class State {
        // Files are being moved: an unfinished install is undone.
        Applying,
        // Every file is in place: an unfinished install is finished.
        Committed,
        // The new version is being taken back (its first run failed): undone.
        RollingBack,
    };

    struct Entry
    {
        std::string path;
        // Whether the application folder held this file before the install.
        bool existed = false;
    };

    State state = State::Applying;
    std::string appFolder;
    std::string stagingFolder;
    std::string programName;
    // Folders the install creates in the application folder, parents first.
    std::vector<std::string> newFolders;
    // In the order they are moved, the program file last.
    std::vector<Entry> entries;

    std::string serialize() const;
    // False for a journal that is not whole (it is written by rename, so this means
    // something else wrote it).
    static bool parse(const std::string &text, InstallJournal *journal);
};
