#pragma once

#include <string>
#include <vector>

// What an install moves where, written durably before the first change so that an
// install cut short at any point can be finished or undone. Each file goes through
// renames only (installed file -> backup, staged file -> installed file), so its state
// is read from which of the three places hold it.
//
// Two forms are written: the journal (state, folders and plan) and, once before the first
// change, the backup manifest (the plan alone), so that the old version can be put back
// from the backups when the journal cannot be read. Each line is one record followed by a
// tab and the CRC-32C of its number and text; the last record counts those before it. A
// text with any record that fails its check, any path that could name something outside
// the application folder, or no last record is not read at all.
struct InstallJournal
{
    enum class State {
        // Files are being moved: an unfinished install is undone.
        Applying,
        // Every file is in place and the new version is within its health check: an
        // unfinished check is undone, the backups are still whole.
        Checking,
        // The new version passed its check: an unfinished install is finished.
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
    std::string serializeManifest() const;
    // False, with *journal cleared, for a text that is not whole and checked.
    static bool parse(const std::string &text, bool caseInsensitiveNames, InstallJournal *journal);
    static bool parseManifest(const std::string &text, bool caseInsensitiveNames, InstallJournal *journal);
};
