#pragma once

#include <string>
#include <vector>

namespace platform {

// The names of a Windows installation, checked wherever the list of them is read,
// whatever the platform doing it: the manifest describes files that Windows must hold
// as given. Beyond the safe relative path rule (isSafeRelativePath), Windows reads two
// more things differently from the text: names that differ only in letter case are one
// name, and a name of the 8.3 short form ("PROGRA~1", "x~12.dll") may be another
// file's alias.

// Why Windows could not hold this relative path as given, or "" when it can: a colon,
// a reserved device name (with any extension), a name ending in a dot or a space, an
// 8.3 alias form, or anything else the safe relative path rule refuses.
std::string windowsPathProblem(const std::string &utf8);

// The first problem of a whole set of paths, or "" when Windows can hold all of them
// as distinct files: each path's own, then two paths equal but for case, or a file
// whose name, but for case, is a folder of another path.
std::string windowsPathSetProblem(const std::vector<std::string> &utf8Paths);

} // namespace platform
