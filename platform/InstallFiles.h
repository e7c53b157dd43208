#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Path helpers and the file operations of the external updater outside the installation
// (its log, its outcome record; inside, it works through InstallFolder). Paths are UTF-8 with "/"
// between folder parts (Windows also takes "\"); every function that can fail returns
// false and leaves the system's error code (errno, GetLastError) in *error.
namespace platform {

enum class PathKind { Missing, File, Folder, Other };

// An absolute path: "/..." here, "X:\..." or "\\server\share\..." on Windows.
bool isAbsolutePath(const std::string &path);
// "\" turned into "/" on Windows, trailing separators removed (a root stays a root).
std::string normalizedPath(const std::string &path);
std::string parentFolder(const std::string &path);
std::string joinPath(const std::string &folder, const std::string &relative);

// What is at a path, without following a final symbolic link (a link is Other).
PathKind pathKind(const std::string &path, unsigned long *error);
bool fileSize(const std::string &path, std::uint64_t *size, unsigned long *error);
bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error);

// Replaces a file so that it holds either its old content or the new one after a
// crash: a temporary beside it, flushed, renamed over it, the folder flushed.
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

} // namespace platform
