/*
 * Models what a disk would still hold below one root folder after a sudden loss of power. A file
 * or folder is known by its device and inode, which map to an object number, and m_flushed keeps
 * under that number the last state that counts as being on the disk. created() starts an object
 * empty, flushed() copies its present state into the record, and before() counts operations and
 * can end the process at a chosen one. For a power cut, powerCut() first empties the root and
 * rebuilds it from the flushed states. created() and flushed() look at the path, so they have to
 * be called once the operation is done.
 */
#include "updater/PowerCutRecorder.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The device and inode pair stays the same when a file is renamed within its volume, so an object
// keeps its number under a new name. lstat makes a link its own object instead of its target.
bool keyOf(const std::string &path, std::pair<std::uint64_t, std::uint64_t> *key, struct stat *st)
{
    if (::lstat(path.c_str(), st) != 0)
        return false;
    *key = {static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
    return true;
}

std::string readAll(const std::string &path)
{
    std::string content;
    // O_NOFOLLOW makes a link fail here, so it reads as empty, and O_NONBLOCK keeps a pipe without
    // a writer from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return content;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

// With FTW_DEPTH a folder is reported as FTW_DP after its contents, so rmdir meets a folder that
// has been emptied. A nonzero return ends the walk.
int removeOne(const char *path, const struct stat *, int type, struct FTW *)
{
    return type == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

} // namespace

bool PowerCutRecorder::available()
{
    return true;
}

PowerCutRecorder::PowerCutRecorder(const std::string &root, long cutAt, Cut cut, const std::string &countFile)
    : m_root(root)
    , m_cutAt(cutAt)
    , m_cut(cut)
    , m_countFile(countFile)
{
    // Everything there at the start counts as flushed.
    m_rootObject = objectOf(m_root);
}

PowerCutRecorder::~PowerCutRecorder()
{
    // A run ended by _exit in before() does not get here, so the count comes from runs that were
    // not cut.
    if (m_countFile.empty())
        return;
    if (FILE *file = std::fopen(m_countFile.c_str(), "w")) {
        std::fprintf(file, "%ld\n", m_operations);
        std::fclose(file);
    }
}

PowerCutRecorder::State PowerCutRecorder::currentState(const std::string &path)
{
    State state;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return state;
    state.mode = static_cast<unsigned>(st.st_mode & 07777);
    if (!S_ISDIR(st.st_mode)) {
        state.content = readAll(path);
        return state;
    }
    state.folder = true;
    if (DIR *dir = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
        // objectOf() may adopt a subfolder and so come back into currentState(). The names are
        // collected and the handle closed first, so deep trees do not pile up open handles.
        for (const std::string &name : names)
            state.entries[name] = objectOf(path + "/" + name);
    }
    return state;
}

long PowerCutRecorder::adopt(const std::string &path, const Key &key)
{
    const long object = m_nextObject++;
    m_objects[key] = object;
    m_flushed[object] = currentState(path);
    return object;
}

// Returns 0 for a path that cannot be looked at; flushed() takes that as nothing to record.
long PowerCutRecorder::objectOf(const std::string &path)
{
    Key key;
    struct stat st;
    if (!keyOf(path, &key, &st))
        return 0;
    const auto known = m_objects.find(key);
    if (known != m_objects.end())
        return known->second;
    // Not seen before (there from the start, or made by something not watched): as it is.
    return adopt(path, key);
}

void PowerCutRecorder::before(Change, const std::string &, const std::string &)
{
    // Counting goes on without a cut too, so the total of an uncut run gives the range for
    // m_cutAt. With m_cutAt 3 two calls return and the third ends the process.
    ++m_operations;
    if (m_operations != m_cutAt)
        return;
    if (m_cut == Cut::Power) {
        powerCut();
        ::_exit(PowerCutExit);
    }
    if (m_cut == Cut::Kill)
        ::_exit(KilledExit);
}

void PowerCutRecorder::created(const std::string &path)
{
    Key key;
    struct stat st;
    if (!keyOf(path, &key, &st))
        return;
    // A new file or folder: until it is flushed it has nothing in it.
    const long object = m_nextObject++;
    // The file system may give the inode of a deleted file to a new one; overwriting the number
    // keeps the new file from inheriting the old flushed state.
    m_objects[key] = object;
    State state;
    state.folder = S_ISDIR(st.st_mode);
    state.mode = static_cast<unsigned>(st.st_mode & 07777);
    m_flushed[object] = state;
}

void PowerCutRecorder::flushed(const std::string &path, bool folder, bool metadata)
{
    const long object = objectOf(path);
    if (object == 0)
        return;
    State now = currentState(path);
    State &kept = m_flushed[object];
    if (folder) {
        kept.folder = true;
        // A folder's flush keeps names and the objects behind them, not what those objects hold. A
        // new file whose folder was flushed but not the file itself comes back under its name with
        // no content.
        kept.entries = now.entries;
        return;
    }
    kept.content = now.content;
    // Without metadata the content is kept but the mode stays as last recorded.
    if (metadata)
        kept.mode = now.mode;
}

void PowerCutRecorder::writeTree(const std::string &path, long object, int depth)
{
    const State &state = m_flushed[object];
    // Depth 0 is the root itself, which powerCut() leaves standing; just its entries are written.
    if (depth > 0) {
        if (state.folder) {
            ::mkdir(path.c_str(), 0755);
        } else {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                const char *data = state.content.data();
                std::size_t left = state.content.size();
                // write may take fewer bytes than asked for, so the rest is offered again until
                // none is left or an error ends it.
                while (left > 0) {
                    const ssize_t n = ::write(fd, data, left);
                    if (n <= 0)
                        break;
                    data += n;
                    left -= static_cast<std::size_t>(n);
                }
                ::fchmod(fd, state.mode);
                ::close(fd);
            }
            return;
        }
    }
    for (const auto &entry : state.entries)
        writeTree(path + "/" + entry.first, entry.second, depth + 1);
}

void PowerCutRecorder::powerCut()
{
    // What is below the root now goes, and what was flushed comes back.
    if (DIR *dir = ::opendir(m_root.c_str())) {
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        }
        ::closedir(dir);
        // FTW_PHYS keeps the walk from following links to places outside the root.
        for (const std::string &name : names)
            ::nftw((m_root + "/" + name).c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
    }
    writeTree(m_root, m_rootObject, 0);
}
