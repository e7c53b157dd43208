#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Files and folders named by path: the path helpers, the careful read of a small file,
// and the durable writes of the client and of the updater outside the installation (its
// log, its outcome record; inside, the updater works through InstallFolder, which acts
// through folder handles). The careful save is written once, on top of fileOperations():
// a temporary beside the target, written and flushed through its open handle, renamed
// over the target in one step, the folder flushed, so that the name always holds the old
// content or the new, whole. Paths are UTF-8 with "/" between folder parts (Windows also
// takes "\"); every function that can fail returns false and leaves the system's error
// code (errno, GetLastError) in *error (which may be null).
namespace platform {

enum class PathKind { Missing, File, Folder, Other };

// An absolute path: "/..." here, "X:\..." or "\\server\share\..." on Windows.
bool isAbsolutePath(const std::string &path);
// A root: "/" here, "X:/" or "//server/share" on Windows.
bool isRootPath(const std::string &path);
// "\" turned into "/" on Windows, trailing separators removed (a root stays a root).
std::string normalizedPath(const std::string &path);
std::string parentFolder(const std::string &path);
std::string joinPath(const std::string &folder, const std::string &relative);

// What is at a path, without following a final symbolic link (a link is Other).
PathKind pathKind(const std::string &path, unsigned long *error);
bool fileSize(const std::string &path, std::uint64_t *size, unsigned long *error);
bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error);

enum class ReplaceOutcome {
    Replaced,      // target now holds what source held; source is gone
    TargetBusy,    // target is a folder, or held or protected so it cannot be replaced
    SourceMissing, // there is no source file
    Failed,        // any other failure; target untouched
};

// Gives source the name target, replacing a file of that name atomically and durably
// (POSIX rename over the target followed by a flush of the folder; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH). Never replaces a folder. The
// replaced file's permission bits (POSIX; owner and group where allowed) or attributes
// (hidden, system, not indexed on Windows) pass to the new content first. On Windows a
// read-only target counts as busy. The rename and the folder's flush go through
// fileOperations().
ReplaceOutcome replaceFile(const std::string &source, const std::string &target, unsigned long *error = nullptr);

// A whole small file saved over target: content goes to temporary (a name beside target
// that nobody else uses), is flushed on its open handle, and replaces target as
// replaceFile does. The temporary file is removed on every failure. Every step goes
// through fileOperations().
ReplaceOutcome saveFileReplacing(const std::string &target, const std::string &temporary, const std::string &content,
                                 unsigned long *error = nullptr);
// saveFileReplacing with the temporary "<path>.tmp"; true when replaced.
bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error);
// Pushes a folder's entries to the disk; Windows has nothing to do here (renames are
// written through).
bool flushFolder(const std::string &path, unsigned long *error);

// Renames a file within one volume: MoveFileExW with MOVEFILE_WRITE_THROUGH (durable
// when it returns), or rename(2) (durable once both folders are flushed). With replace, an existing
// target is replaced in the same step; without, an existing target is an error.
bool moveFile(const std::string &from, const std::string &to, bool replace, unsigned long *error);
// Errors that antivirus scanners and indexers cause by holding a file for a moment
// (Windows: access denied, sharing and lock violations); worth retrying.
bool isTransientFileError(unsigned long error);

// Appends text to a file, creating it (open, append, close: one log line).
bool appendToFile(const std::string &path, const std::string &text, unsigned long *error);
// Whether the file system takes "A" and "a" for one name (Windows).
bool fileNamesIgnoreCase();

// One level; an existing folder is fine.
bool makeFolder(const std::string &path, unsigned long *error);
// Every missing level.
bool makeFolderPath(const std::string &path, unsigned long *error);
// A missing folder is fine.
bool removeEmptyFolder(const std::string &path, unsigned long *error);

// Reading a small file that something outside may have put in our way. A plain open of
// a FIFO waits for a writer, forever at the start of the program, and a device may never
// end; only a regular file is read, and the open itself never waits. Paths are UTF-8.

enum class RegularFileRead {
    Read,       // the whole file is in *content
    Missing,    // nothing of that name
    NotRegular, // a FIFO, device, socket or folder: not opened for reading, or let go at once
    TooLarge,   // larger than maxBytes: nothing read
    Failed,     // any other failure
};

RegularFileRead readRegularFile(const std::string &path, std::size_t maxBytes, std::string *content);

} // namespace platform
