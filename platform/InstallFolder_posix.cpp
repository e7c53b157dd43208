/*
 * Carries out InstallFolder's operations with system calls that act relative to a descriptor,
 * starting from m_fd, which open() takes and close() gives up. A relative path goes through
 * openParent, which hands back the descriptor of the folder holding the last part, together with
 * that part's name; the operation then acts on this pair. Failures pass through failWith, which
 * sets errno as well as *error, because several methods look at errno afterwards to accept ENOENT.
 * If an observer is set, it is told of an intended change before the call is made. open() must
 * have succeeded before the file operations are used.
 */
#include "platform/InstallFolder.h"

#include "platform/FileOperations.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace platform {

namespace {

using Change = InstallFolder::Observer::Change;

// The default argument is evaluated at each call, so errno is picked up before the body runs.
// Writing the code back to errno lets callers such as facts() and removeFile() test for ENOENT
// after openParent has failed, even when error is null.
bool failWith(unsigned long *error, int code = errno)
{
    if (error)
        *error = static_cast<unsigned long>(code);
    errno = code;
    return false;
}

// A descriptor closed on every way out.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    // Closes the old descriptor before taking the new one, so fd must not be the one already held.
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// O_DIRECTORY refuses anything but a folder and O_NOFOLLOW refuses a link as the last component.
// Read access is enough for fsync and for listing.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder that holds the last part of a relative path, opened part by part without
// following a link: *parent is the descriptor to act in (root itself, or *owned), *leaf
// the last part.
bool openParent(int root, const std::string &relative, Fd *owned, int *parent, std::string *leaf,
                unsigned long *error)
{
    *parent = root;
    // For "a/b/c.txt", "a" is opened from root, "b" from the descriptor of "a", and the leaf is
    // "c.txt". With a trailing slash, as in "a/b/", the leaf is empty and *parent is "b" itself,
    // which flush() and probe() make use of.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            *leaf = relative.substr(start);
            return true;
        }
        const std::string part = relative.substr(start, slash - start);
        const int fd = ::openat(*parent, part.c_str(), kFolderFlags);
        if (fd < 0)
            return failWith(error);
        // The previous folder is closed here, after openat has used it. *parent is merely borrowed
        // from *owned, so callers keep *owned alive while they act and never close *parent.
        owned->reset(fd);
        *parent = fd;
        start = slash + 1;
    }
}

InstallFolder::Facts factsOf(const struct stat &st)
{
    InstallFolder::Facts facts;
    // The callers use fstat or a no-follow fstatat, so a symbolic link ends up as Other.
    facts.kind = S_ISREG(st.st_mode) ? PathKind::File : S_ISDIR(st.st_mode) ? PathKind::Folder : PathKind::Other;
    facts.size = static_cast<std::uint64_t>(st.st_size);
    facts.links = static_cast<std::uint64_t>(st.st_nlink);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100644 becomes 0644.
    facts.mode = static_cast<unsigned>(st.st_mode & 07777);
    facts.volume = static_cast<std::uint64_t>(st.st_dev);
    facts.file = static_cast<std::uint64_t>(st.st_ino);
    return facts;
}

// The flush works on fd; path serves just to tell the observer. flushed() is reported after fsync
// has succeeded, so an observer never counts a failed flush as lasting.
bool syncFolder(int fd, const std::string &path, InstallFolder::Observer *observer, unsigned long *error)
{
    if (observer)
        observer->before(Change::Flush, path, std::string());
    if (::fsync(fd) != 0)
        return failWith(error);
    if (observer)
        observer->flushed(path, true, true);
    return true;
}

} // namespace

unsigned long InstallFolder::notAFolderError()
{
    return ENOTDIR;
}

InstallFolder::~InstallFolder()
{
    close();
}

InstallFolder::InstallFolder(InstallFolder &&other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path))
{
    // Without this the destructor of the moved-from object would close the descriptor that now
    // belongs here.
    other.m_fd = -1;
}

InstallFolder &InstallFolder::operator=(InstallFolder &&other) noexcept
{
    // Moving an object onto itself would otherwise close its own descriptor and then lose it.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
    }
    return *this;
}

bool InstallFolder::open(const std::string &absolute, unsigned long *error)
{
    // A folder opened earlier is given up first, so a failed open leaves the object closed.
    close();
    // O_NOFOLLOW concerns the last component, so links in earlier parts of the absolute path are
    // followed.
    const int fd = ::open(absolute.c_str(), kFolderFlags);
    if (fd < 0)
        return failWith(error);
    m_fd = fd;
    m_path = normalizedPath(absolute);
    return true;
}

void InstallFolder::close()
{
    // m_path is left as it was, so path() still names the folder after closing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool InstallFolder::isOpen() const
{
    return m_fd >= 0;
}

bool InstallFolder::facts(const std::string &relative, Facts *facts, unsigned long *error) const
{
    *facts = Facts();
    if (relative.empty()) {
        struct stat st;
        // Asks the held descriptor, so the answer is about the folder that was opened, even if its
        // name has since been given to something else.
        if (::fstat(m_fd, &st) != 0)
            return failWith(error);
        *facts = factsOf(st);
        return true;
    }
    Fd owned;
    int parent = -1;
    std::string leaf;
    // A missing folder on the way counts as success with the Missing facts set at the start; a
    // link or a file in its place gives another code and fails.
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return errno == ENOENT;
    struct stat st;
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || failWith(error);
    *facts = factsOf(st);
    return true;
}

bool InstallFolder::readFile(const std::string &relative, std::string *content, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return false;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is then checked
    // on the open descriptor, so what was checked is also what gets read.
    Fd file(::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return failWith(error);
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        return failWith(error);
    if (!S_ISREG(st.st_mode))
        return failWith(error, EINVAL);
    // Cleared after the checks, so a refused file leaves the caller's string untouched; a read
    // error later leaves the part read so far.
    content->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failWith(error);
        }
        if (n == 0)
            return true;
        content->append(buffer, static_cast<std::size_t>(n));
    }
}

bool InstallFolder::writeFileDurably(const std::string &relative, const std::string &content,
                                     unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return false;
    Observer *const watch = observer();
    // The name is fixed, so a temporary left by an interrupted run is truncated and used again.
    // O_NOFOLLOW refuses a link under that name.
    const std::string temp = leaf + ".tmp";
    const std::string tempPath = pathOf(relative + ".tmp");
    if (watch)
        watch->before(Change::NewFile, tempPath, std::string());
    Fd file(::openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return failWith(error);
    if (watch) {
        watch->created(tempPath);
        watch->before(Change::WriteData, tempPath, std::string());
    }
    // writeFile reports through code, while fsync and renameat report through errno. code stays 0
    // unless the write set it, which is how the failure branch picks the right source.
    unsigned long code = 0;
    bool ok = systemFileOperations().writeFile(file.get(), content.data(), content.size(), &code);
    if (ok && watch)
        watch->before(Change::Flush, tempPath, std::string());
    // The data has to reach the disk before the rename, or a power cut could leave the final name
    // on incomplete content. Once one step fails, ok keeps the later ones from running.
    ok = ok && ::fsync(file.get()) == 0;
    if (ok && watch)
        watch->flushed(tempPath, false, true);
    if (ok && watch)
        watch->before(Change::Rename, tempPath, pathOf(relative));
    ok = ok && ::renameat(parent, temp.c_str(), parent, leaf.c_str()) == 0;
    if (!ok) {
        // The error is captured before unlinkat, which may change errno. The observer is not told
        // of this cleanup.
        const int saved = code != 0 ? static_cast<int>(code) : errno;
        ::unlinkat(parent, temp.c_str(), 0);
        return failWith(error, saved);
    }
    // The rename lasts once its folder is flushed. If this flush fails, the method returns false
    // although the new content already stands under the final name.
    return syncFolder(parent, parentFolder(pathOf(relative)), watch, error);
}

bool InstallFolder::flush(const std::string &relative, unsigned long *error) const
{
    if (relative.empty())
        return syncFolder(m_fd, m_path, observer(), error);
    Fd owned;
    int folder = -1;
    std::string leaf;
    // The added slash makes openParent open the last part too: "a/b/" ends with the descriptor of
    // "b" and an empty leaf.
    if (!openParent(m_fd, relative + "/", &owned, &folder, &leaf, error))
        return false;
    return syncFolder(folder, pathOf(relative), observer(), error);
}

bool InstallFolder::prepareStagedFiles(const std::vector<std::string> &relatives, const std::vector<int> &modes,
                                       std::vector<Facts> *facts, std::vector<std::string> *held, std::size_t *failed,
                                       unsigned long *error) const
{
    held->clear();
    facts->assign(relatives.size(), Facts());
    Observer *const watch = observer();
    // In groups, so that the open files stay well below the descriptor limit.
    constexpr std::size_t kGroup = 256;
    // 600 files make the groups 0 to 255, 256 to 511 and 512 to 599. Within a group the first loop
    // opens and checks all files and the second flushes them.
    for (std::size_t first = 0; first < relatives.size(); first += kGroup) {
        const std::size_t last = std::min(relatives.size(), first + kGroup);
        std::vector<int> fds;
        std::vector<bool> modeChanged;
        // Closes the group's files at the end of each turn and on the early returns. It refers to
        // fds, so descriptors added later are covered too.
        struct Closer
        {
            std::vector<int> &fds;
            ~Closer()
            {
                for (const int fd : fds)
                    ::close(fd);
            }
        } closer{fds};
        for (std::size_t i = first; i < last; ++i) {
            *failed = i;
            bool changed = false;
            // A list of modes shorter than the list of files means that the remaining files keep
            // the mode they have.
            const int mode = i < modes.size() ? modes[i] : -1;
            if (!prepareStagedFile(relatives[i], mode, &fds, &(*facts)[i], &changed, error))
                return false;
            modeChanged.push_back(changed);
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            // Each successful prepareStagedFile adds one descriptor and one modeChanged entry, so
            // position k in both belongs to file first + k: k = 3 in the second group is file 259.
            const std::size_t i = first + k;
            *failed = i;
            if (watch)
                watch->before(Change::Flush, pathOf(relatives[i]), std::string());
            // A changed mode is metadata that fdatasync may leave behind.
            if ((modeChanged[k] ? ::fsync(fds[k]) : ::fdatasync(fds[k])) != 0)
                return failWith(error);
            if (watch)
                watch->flushed(pathOf(relatives[i]), false, modeChanged[k]);
        }
    }
    return true;
}

// Opens, checks and adjusts one file through a single descriptor. The sync_file_range at the end
// merely starts write-back on Linux; its result is ignored because the flush in prepareStagedFiles
// decides whether the data arrived.
bool InstallFolder::prepareStagedFile(const std::string &relative, int mode, std::vector<int> *fds, Facts *facts,
                                      bool *modeChanged, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return false;
    // No link is followed: a link here fails with ELOOP.
    const int fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return failWith(error);
    // Handed over before the checks, so that the caller's Closer also closes a file that is
    // refused below.
    fds->push_back(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return failWith(error);
    if (!S_ISREG(st.st_mode))
        return failWith(error, EINVAL);
    // Another name of the same file could lie outside: its mode and content would
    // change with ours.
    if (st.st_nlink != 1)
        return failWith(error, EMLINK);
    *facts = factsOf(st);
    // A mode that already fits is left alone, which lets the caller use the cheaper fdatasync.
    // With 0644 on disk and 0755 wanted, fchmod runs and *modeChanged asks for a full fsync.
    if (mode >= 0 && static_cast<int>(st.st_mode & 07777) != mode) {
        if (Observer *watch = observer())
            watch->before(Change::ChangeMode, pathOf(relative), std::string());
        // On the handle that was checked, never through the name again.
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
            return failWith(error);
        // The facts were taken before fchmod, so the new mode is entered by hand to match what a
        // later look at the file will find.
        facts->mode = static_cast<unsigned>(mode);
        *modeChanged = true;
    }
#ifdef __linux__
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return true;
}

bool InstallFolder::prepareForMove(const std::string &relative, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return false;
#ifdef __linux__
    Fd file(::openat(parent, leaf.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0)
        return failWith(error);
    int flags = 0;
    // A file system without these flags fails the ioctl; that is taken as no obstacle and the
    // folder check below decides.
    const bool known = ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0;
    if (known && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))
        return failWith(error, EPERM);
#endif
    // A rename changes the folder and not the file, so it is the folder that needs write and
    // search rights. AT_EACCESS tests the effective user, as the rename itself will, and not the
    // real one.
    if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return failWith(error);
    return true;
}

// Both parents are resolved before anything is changed, and the rename acts between the two
// descriptors. A target on another volume fails with EXDEV. Neither folder is flushed here;
// flush() on both makes the move last.
bool InstallFolder::moveFile(const std::string &from, const InstallFolder &to, const std::string &toRelative,
                             bool replace, unsigned long *error) const
{
    Fd ownedFrom, ownedTo;
    int fromParent = -1, toParent = -1;
    std::string fromLeaf, toLeaf;
    if (!openParent(m_fd, from, &ownedFrom, &fromParent, &fromLeaf, error)
        || !openParent(to.m_fd, toRelative, &ownedTo, &toParent, &toLeaf, error))
        return false;
    if (Observer *watch = observer())
        watch->before(Change::Rename, pathOf(from), to.pathOf(toRelative));
    if (replace)
        return ::renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str()) == 0 || failWith(error);
#ifdef RENAME_NOREPLACE
    if (::renameat2(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two codes are read as the file system or the kernel not knowing the flag, and lead to
    // the fallback. Others, such as EEXIST for a taken target, are final.
    if (errno != EINVAL && errno != ENOSYS)
        return failWith(error);
#endif
    // A file system without the no-replace rename: a target that appeared since the plan
    // is an error all the same.
    struct stat st;
    // The link itself is looked at, so even one that points nowhere counts as an existing target.
    if (::fstatat(toParent, toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return failWith(error, EEXIST);
    return ::renameat(fromParent, fromLeaf.c_str(), toParent, toLeaf.c_str()) == 0 || failWith(error);
}

bool InstallFolder::removeFile(const std::string &relative, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    // Without its folder the file cannot exist either, so ENOENT on the way is success too.
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return errno == ENOENT;
    if (Observer *watch = observer())
        watch->before(Change::RemoveFile, pathOf(relative), std::string());
    return ::unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT || failWith(error);
}

bool InstallFolder::makeFolder(const std::string &relative, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return false;
    Observer *const watch = observer();
    if (watch)
        watch->before(Change::MakeFolder, pathOf(relative), std::string());
    if (::mkdirat(parent, leaf.c_str(), 0755) != 0) {
        struct stat st;
        // The name is looked at without following it, so a link to a folder does not pass as an
        // existing folder. In the accepted case the observer has seen before() but gets no
        // created(), and nothing is flushed.
        if (errno == EEXIST && ::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return true;
        return failWith(error);
    }
    if (watch)
        watch->created(pathOf(relative));
    return syncFolder(parent, parentFolder(pathOf(relative)), watch, error);
}

bool InstallFolder::removeEmptyFolder(const std::string &relative, unsigned long *error) const
{
    Fd owned;
    int parent = -1;
    std::string leaf;
    if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
        return errno == ENOENT;
    if (Observer *watch = observer())
        watch->before(Change::RemoveFolder, pathOf(relative), std::string());
    // AT_REMOVEDIR makes unlinkat behave like rmdir, so a folder that still has entries is
    // refused. The parent is not flushed, unlike in makeFolder.
    return ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT || failWith(error);
}

bool InstallFolder::list(const std::string &relative, std::vector<std::string> *names, unsigned long *error) const
{
    int fd = -1;
    if (relative.empty()) {
        // A fresh descriptor is needed: closedir would close m_fd if it were passed on, and a
        // duplicate would share its read position with earlier listings.
        fd = ::openat(m_fd, ".", kFolderFlags);
    } else {
        Fd owned;
        int parent = -1;
        std::string leaf;
        if (!openParent(m_fd, relative, &owned, &parent, &leaf, error))
            return false;
        fd = ::openat(parent, leaf.c_str(), kFolderFlags);
    }
    if (fd < 0)
        return failWith(error);
    // On success the stream owns fd and closedir closes it; after a failure it still has to be
    // closed here.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        return failWith(error, saved);
    }
    names->clear();
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names->push_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

bool InstallFolder::probe(const std::string &relative, unsigned long *error) const
{
    Fd owned;
    int folder = m_fd;
    std::string leaf;
    // An empty path probes the opened folder itself. Otherwise the added slash makes openParent
    // descend into the last part as well.
    if (!relative.empty() && !openParent(m_fd, relative + "/", &owned, &folder, &leaf, error))
        return false;
#ifdef O_TMPFILE
    // A file without a name: it proves that the folder takes new files and leaves nothing
    // behind, however the updater ends.
    const int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // These codes are taken to mean that O_TMPFILE is not supported here, and the permission check
    // below answers instead. Others, such as EACCES or ENOSPC, are real failures.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return failWith(error);
#endif
    if (::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return failWith(error);
    return true;
}

} // namespace platform
