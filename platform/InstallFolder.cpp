/*
 * Holds the parts of InstallFolder that need no system call of their own: the process-wide
 * observer and two walks over relative paths. The walks ask facts() what a path is and then act
 * through makeFolder, list, removeFile and removeEmptyFolder.
 */
#include "platform/InstallFolder.h"

namespace platform {

namespace {

// Shared by all InstallFolder objects and not owned: the observer must outlive its use or be
// replaced by null. Plain access, so it must not be set while another thread works on a folder.
InstallFolder::Observer *g_observer = nullptr;

} // namespace

InstallFolder::Observer *InstallFolder::observer()
{
    return g_observer;
}

void InstallFolder::setObserver(Observer *observer)
{
    g_observer = observer;
}

std::string InstallFolder::pathOf(const std::string &relative) const
{
    return relative.empty() ? m_path : joinPath(m_path, relative);
}

bool InstallFolder::makeFolderPath(const std::string &relative, unsigned long *error) const
{
    std::size_t slash = 0;
    for (;;) {
        // For "a/b" the prefixes are "a" and then "a/b", where find returns npos and substr takes
        // the whole string. An empty path checks just the folder itself.
        slash = relative.find('/', slash);
        const std::string prefix = relative.substr(0, slash);
        Facts what;
        if (!facts(prefix, &what, error))
            return false;
        if (what.kind == PathKind::Missing) {
            if (!makeFolder(prefix, error))
                return false;
        } else if (what.kind != PathKind::Folder) {
            if (error)
                *error = notAFolderError();
            return false;
        }
        if (slash == std::string::npos)
            return true;
        ++slash;
    }
}

bool InstallFolder::removeTree(const std::string &relative, unsigned long *error) const
{
    Facts what;
    if (!facts(relative, &what, error))
        return false;
    if (what.kind == PathKind::Missing)
        return true;
    if (what.kind != PathKind::Folder)
        return removeFile(relative, error) || removeEmptyFolder(relative, error);
    std::vector<std::string> names;
    if (!list(relative, &names, error))
        return false;
    bool ok = true;
    for (const std::string &name : names)
        ok = removeTree(relative.empty() ? name : relative + "/" + name, error) && ok;
    // An empty path empties the opened folder but keeps the folder itself.
    return ok && (relative.empty() || removeEmptyFolder(relative, error));
}

} // namespace platform
