#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A folder the updater works in, held open from the moment it was checked, so that every
// later step acts inside that very folder. Paths below it are relative, "/" between
// parts; each part is opened on its own and must be a real folder at that moment (a
// symbolic link, junction or other reparse point is refused, never followed), so no step
// can reach outside through a link swapped in after a check. Every function that can fail
// returns false and leaves the system's error code in *error.
class InstallFolder
{
public:
    // What a path names, read without following a final link.
    struct Facts
    {
        PathKind kind = PathKind::Missing;
        std::uint64_t size = 0;
        // Names of the same file; a staged file with more than one is refused.
        std::uint64_t links = 0;
        // POSIX access bits (0 on Windows).
        unsigned mode = 0;
        // Volume and file number: what a name names, so that a swap can be told.
        std::uint64_t volume = 0;
        std::uint64_t file = 0;
    };

    // Told of each step that changes or flushes what is on the disk, before it is made
    // (and of flushes and creations after they are made). Only the updater's test entry
    // point sets one, to count steps and to model what a power cut keeps.
    class Observer
    {
    public:
        enum class Change { NewFile, WriteData, ChangeMode, Rename, RemoveFile, MakeFolder, RemoveFolder, Flush };
        virtual ~Observer() = default;
        // path (and for a rename the target, other) as absolute paths.
        virtual void before(Change change, const std::string &path, const std::string &other) = 0;
        virtual void created(const std::string &path) = 0;
        // A file's data (and with metadata, its mode) or a folder's names are on the disk.
        virtual void flushed(const std::string &path, bool folder, bool metadata) = 0;
    };
    static void setObserver(Observer *observer);

    InstallFolder() = default;
    ~InstallFolder();
    InstallFolder(InstallFolder &&other) noexcept;
    InstallFolder &operator=(InstallFolder &&other) noexcept;
    InstallFolder(const InstallFolder &) = delete;
    InstallFolder &operator=(const InstallFolder &) = delete;

    // Opens an absolute path that names a real folder (its last part no link).
    bool open(const std::string &absolute, unsigned long *error);
    void close();
    bool isOpen() const;
    // The absolute path it was opened by (for logs and the observer).
    const std::string &path() const { return m_path; }
    std::string pathOf(const std::string &relative) const;

    // Missing is no error: true with kind Missing. A folder on the way that is missing
    // gives Missing too; one that is a link is an error.
    bool facts(const std::string &relative, Facts *facts, unsigned long *error) const;
    bool readFile(const std::string &relative, std::string *content, unsigned long *error) const;
    // A temporary beside the file, flushed, renamed over it, the folder flushed.
    bool writeFileDurably(const std::string &relative, const std::string &content, unsigned long *error) const;
    // Pushes the names in this folder or one below it to the disk (nothing to do on
    // Windows, where renames are written through).
    bool flush(const std::string &relative, unsigned long *error) const;

    // Checks staged files, each through one open handle, and makes them ready to move: a
    // regular file with one name, given its mode (POSIX, when modes[i] >= 0) and flushed,
    // the write-back of a group started together so that the flushes overlap. (*facts)[i]
    // is what was checked, to compare with what arrives after the move. Files another
    // program holds so that they cannot be flushed (Windows sharing errors) are checked,
    // listed in *held and not flushed. At the first failure, *failed is its index.
    bool prepareStagedFiles(const std::vector<std::string> &relatives, const std::vector<int> &modes,
                            std::vector<Facts> *facts, std::vector<std::string> *held, std::size_t *failed,
                            unsigned long *error) const;
    // Whether an existing installed file can be moved away: Windows clears a read-only
    // attribute and opens it with DELETE access; elsewhere the file must not be immutable
    // or append-only and its folder must take changes.
    bool prepareForMove(const std::string &relative, unsigned long *error) const;

    // Renames a file within one volume, from this folder to a folder (this one or
    // another). Without replace, an existing target is an error.
    bool moveFile(const std::string &from, const InstallFolder &to, const std::string &toRelative, bool replace,
                  unsigned long *error) const;
    // A missing file is fine; a link is removed itself.
    bool removeFile(const std::string &relative, unsigned long *error) const;
    // One level, its parent flushed so that it lasts; an existing folder is fine.
    bool makeFolder(const std::string &relative, unsigned long *error) const;
    // Every missing level.
    bool makeFolderPath(const std::string &relative, unsigned long *error) const;
    bool removeEmptyFolder(const std::string &relative, unsigned long *error) const;
    // Removes a file or a folder with everything in it; links inside are removed, never
    // followed. A missing path is fine.
    bool removeTree(const std::string &relative, unsigned long *error) const;
    bool list(const std::string &relative, std::vector<std::string> *names, unsigned long *error) const;
    // Proves that entries can be made in this folder or one below it without leaving one
    // behind, however the updater ends.
    bool probe(const std::string &relative, unsigned long *error) const;

private:
    static Observer *observer();
    static unsigned long notAFolderError();

#ifdef _WIN32
    void *m_handle = nullptr;
#else
    // One file of prepareStagedFiles: opened (its descriptor added to *fds), checked and
    // given its mode; its write-back started.
    bool prepareStagedFile(const std::string &relative, int mode, std::vector<int> *fds, Facts *facts,
                           bool *modeChanged, unsigned long *error) const;

    int m_fd = -1;
#endif
    std::string m_path;
};

} // namespace platform
