/*
 * Turns the safe relative path rule into a readable reason why Windows could not hold a path, with
 * the empty string meaning no problem. A single path is tested first for a colon, then against the
 * shared rule, and only a refused path is searched segment by segment for a more exact reason. The
 * set check runs that test on each path before comparing case-folded keys, so the first fault
 * found ends the work.
 */
#include "platform/WindowsNameRules.h"

#include "platform/SafeRelativePath.h"

#include <map>

namespace platform {

namespace {

std::vector<std::string> segmentsOf(const std::string &path)
{
    // Empty parts are kept: "a//b" gives "a", "", "b", and an empty path gives one empty segment,
    // so callers must test for empty before using back().
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return segments;
        start = slash + 1;
    }
}

// The short form Windows makes for long names: a base ending in "~" and digits.
bool isShortNameAlias(const std::string &segment)
{
    // For "x~12.dll" the base is "x~12" and the digits after its last tilde are "12", so it
    // matches; "x~" and "x~1a" do not.
    const std::string base = segment.substr(0, segment.find('.'));
    const std::size_t tilde = base.rfind('~');
    if (tilde == std::string::npos || tilde + 1 == base.size())
        return false;
    for (std::size_t i = tilde + 1; i < base.size(); ++i) {
        if (base[i] < '0' || base[i] > '9')
            return false;
    }
    return true;
}

bool isReservedDeviceBase(const std::string &segment)
{
    // The safe path rule refuses exactly these among one-segment names without a dot
    // or a space at the end.
    return !segment.empty() && segment.back() != '.' && segment.back() != ' ' && !isSafeRelativePath(segment)
           && segment.find_first_of(":\\") == std::string::npos;
}

std::string quoted(const std::string &path)
{
    return "\"" + path + "\"";
}

} // namespace

std::string windowsPathProblem(const std::string &utf8)
{
    if (utf8.find(':') != std::string::npos)
        return quoted(utf8) + " contains a colon";
    if (isSafeRelativePath(utf8)) {
        for (const std::string &segment : segmentsOf(utf8)) {
            if (isShortNameAlias(segment))
                return quoted(utf8) + " has a name of the 8.3 short form (" + segment + ")";
        }
        return std::string();
    }
    // This search only picks the wording: a path refused above ends in the general message if no
    // segment explains it, never in "".
    if (isValidUtf8(utf8) && utf8.find_first_of("\\") == std::string::npos) {
        for (const std::string &segment : segmentsOf(utf8)) {
            if (!segment.empty() && segment != "." && segment != ".."
                && (segment.back() == '.' || segment.back() == ' '))
                return quoted(utf8) + " has a name ending in a dot or a space";
            if (isReservedDeviceBase(segment))
                return quoted(utf8) + " names a reserved device (" + segment + ")";
        }
    }
    return quoted(utf8) + " is not a safe relative path";
}

std::string windowsPathSetProblem(const std::vector<std::string> &utf8Paths)
{
    // Case-folded path -> the path as given; folders likewise, from every path's parents.
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> folders;
    for (const std::string &path : utf8Paths) {
        const std::string problem = windowsPathProblem(path);
        if (!problem.empty())
            return problem;
        const std::string key = relativePathKey(path, true);
        const auto [file, added] = files.emplace(key, path);
        if (!added)
            return quoted(file->second) + " and " + quoted(path) + " differ only in case";
        // Key "a/b/c.dll" records "a" and "a/b", but not itself.
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            folders.emplace(key.substr(0, slash), path);
    }
    // Needs the finished folder map, as "Bin" may be listed before or after "bin/x.dll".
    for (const auto &[key, path] : files) {
        const auto folder = folders.find(key);
        if (folder != folders.end())
            return quoted(path) + " is a file and, but for case, a folder of " + quoted(folder->second);
    }
    return std::string();
}

} // namespace platform
