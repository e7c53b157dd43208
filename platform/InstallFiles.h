#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The file operations the external updater installs with. Paths are UTF-8 with "/"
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
// Whether two existing paths lie on one volume, so that a rename between them moves
// no data.
bool sameVolume(const std::string &a, const std::string &b, bool *same, unsigned long *error);
bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error);

bool readWholeFile(const std::string &path, std::string *content, unsigned long *error);
// Replaces a file so that it holds either its old content or the new one after a
// crash: a temporary beside it, flushed, renamed over it, the folder flushed.
bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error);
// Pushes a file's data to the disk (fsync, FlushFileBuffers).
bool flushFile(const std::string &path, unsigned long *error);
// Pushes the data of files to the disk: here the write-back of all of them is started
// first and then each is fdatasync'ed, so the writes overlap; FlushFileBuffers per file on
// Windows. Files another program holds so that they cannot be flushed (Windows sharing
// errors) are listed in *held and skipped; any other error ends the flush with the
// file in *failed.
bool flushFiles(const std::vector<std::string> &paths, std::vector<std::string> *held, std::string *failed,
                unsigned long *error);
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
// Whether an existing file can be moved away: Windows clears a read-only attribute and
// opens it with DELETE access; elsewhere the file must not be immutable or append-only.
bool prepareForMove(const std::string &path, unsigned long *error);
// Gives a file the permission bits of the one it is to replace (POSIX: the mode, so that
// a program stays executable; Windows: nothing, the folder's ACL applies to both).
bool copyPermissions(const std::string &from, const std::string &to, unsigned long *error);
// Creates and removes a file in a folder, proving that entries can be made there.
bool probeFolder(const std::string &folder, unsigned long *error);

// Appends text to a file, creating it (open, append, close: one log line).
bool appendToFile(const std::string &path, const std::string &text, unsigned long *error);
// Whether the file system takes "A" and "a" for one name (Windows).
bool fileNamesIgnoreCase();

// One level; an existing folder is fine.
bool makeFolder(const std::string &path, unsigned long *error);
// Every missing level.
bool makeFolderPath(const std::string &path, unsigned long *error);
// A missing file or folder is fine.
bool removeFile(const std::string &path, unsigned long *error);
bool removeEmptyFolder(const std::string &path, unsigned long *error);
bool removeTree(const std::string &path, unsigned long *error);
// Names in a folder (no "." and ".."), files and folders alike.
bool listFolder(const std::string &path, std::vector<std::string> *names, unsigned long *error);

} // namespace platform
