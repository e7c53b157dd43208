#pragma once

#include <string>

namespace platform {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValidUtf8(const std::string &text);

// The one rule for a relative path that is joined to the application folder, the
// staging folder or a store address (manifest keys, update list entries): UTF-8,
// "/"-separated, and unable to name anything outside the folder it is joined to or
// anything Windows would read differently. Refused: an empty path; a leading "/"
// (absolute, UNC); any "\" or ":" (drive letters, streams); NUL and other control
// characters; an empty segment; a segment ending in a dot or a space (".", "..", and
// forms such as ".. " that Windows trims to them); a reserved device name such as CON,
// NUL, COM1 or LPT1, with or without an extension.
bool isSafeRelativePath(const std::string &utf8);

// The form two relative paths are compared in to find duplicates: the path itself, or,
// for file systems that ignore case (Windows), its simple case folding.
std::string relativePathKey(const std::string &utf8, bool caseInsensitiveNames);

} // namespace platform
