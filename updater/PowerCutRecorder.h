#pragma once

#include "platform/InstallFolder.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// For the updater's test entry point only: sits under the updater's file operations,
// counts them, and keeps what each file and folder below a root looked like at its last
// flush (a file's data at fsync or fdatasync, its mode at fsync, a folder's names at its
// fsync; at the start everything counts as flushed). At the chosen operation it ends the
// process before the operation is made, either as a kill (what is written stays) or as a
// power cut (every file and folder below the root goes back to its last flushed state).
class PowerCutRecorder : public platform::InstallFolder::Observer
{
public:
    enum class Cut { None, Kill, Power };
    // Exit codes of a cut process.
    enum { KilledExit = 86, PowerCutExit = 87 };

    // Whether this system has the recorder at all.
    static bool available();

    // cutAt counts from 1; 0 only counts. The count is written to countFile (if given)
    // when the process ends normally.
    PowerCutRecorder(const std::string &root, long cutAt, Cut cut, const std::string &countFile);
    ~PowerCutRecorder() override;

    void before(Change change, const std::string &path, const std::string &other) override;
    void created(const std::string &path) override;
    void flushed(const std::string &path, bool folder, bool metadata) override;

private:
    struct State
    {
        bool folder = false;
        std::string content;
        unsigned mode = 0644;
        std::map<std::string, long> entries;
    };
    using Key = std::pair<std::uint64_t, std::uint64_t>;

    long objectOf(const std::string &path);
    long adopt(const std::string &path, const Key &key);
    State currentState(const std::string &path);
    void powerCut();
    void writeTree(const std::string &path, long object, int depth);

    std::string m_root;
    long m_cutAt;
    Cut m_cut;
    std::string m_countFile;
    long m_operations = 0;
    long m_nextObject = 1;
    long m_rootObject = 0;
    std::map<Key, long> m_objects;
    std::map<long, State> m_flushed;
};
