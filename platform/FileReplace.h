#pragma once

#include <string>

namespace platform {

// Writing a file safely over an existing one: the new content goes to a temporary
// file beside the target, is flushed to the disk, and then takes the target's name in
// one step, so that the name always holds either the old or the new content, whole.
// Paths are UTF-8.

// Forces the file's written data to the disk (fsync / FlushFileBuffers). False when
// the file cannot be opened or the system reports a failure.
bool flushFileToDisk(const std::string &path);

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
// read-only target counts as busy.
// The rename and the folder's flush go through fileOperations().
ReplaceOutcome replaceFile(const std::string &source, const std::string &target);

// A whole small file saved over target: content goes to temporary (a name beside target
// that nobody else uses), is flushed, and replaces target as replaceFile does. The
// temporary file is removed on every failure. Every step goes through fileOperations().
ReplaceOutcome saveFileReplacing(const std::string &target, const std::string &temporary, const std::string &content);

} // namespace platform
