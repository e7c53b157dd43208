/*
 * Reads and changes files under one root folder, held open by a handle so that it cannot be
 * renamed or swapped during the work. open() has to succeed first: the other methods build their
 * paths from m_path, and facts() on an empty path asks the handle. Methods that take a relative
 * path first pin the folders leading to its last part, then act on that part while the pins live.
 * A failure goes out through the error pointer and also stays as the thread's last error, which
 * several methods read after a failed pin. Writes, moves, removals and new folders are announced
 * to the observer, if there is one, before they happen.
 */
#include "platform/InstallFolder.h"

#include "platform/FileOperations.h"
#include "platform/WideText.h"

#include <windows.h>

namespace platform {

namespace {

using Change = InstallFolder::Observer::Change;

// The default argument is evaluated at the call, so it takes the last error of the call just
// before. Where a handle must be closed first, callers save the code and pass it in. The code is
// set again at the end because callers of pin() look at GetLastError() to tell a missing folder
// from a real failure.
bool failWith(unsigned long *error, DWORD code = GetLastError())
{
    if (error)
        *error = code;
    SetLastError(code);
    return false;
}

// Windows uses one code for a missing last part and another for a missing folder before it; both
// mean that nothing is there.
bool isMissing(DWORD code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Opens a folder without following a reparse point and without FILE_SHARE_DELETE: while
// the handle is open, the folder cannot be renamed, removed or replaced by a link.
HANDLE pinFolder(const std::string &path, unsigned long *error)
{
    // FILE_LIST_DIRECTORY matters although nothing is listed here: a handle that only reads
    // attributes takes no part in sharing checks and would not hold the folder in place. Backup
    // semantics are needed to open a folder at all.
    HANDLE folder = CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        failWith(error);
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(folder, &info)) {
        // Saved before CloseHandle, which may overwrite the last error.
        const DWORD code = GetLastError();
        CloseHandle(folder);
        failWith(error, code);
        return nullptr;
    }
    // Checked on the open handle, so the folder that was checked is the one that stays pinned. A
    // junction carries the directory attribute too, hence the separate test for a reparse point.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(folder);
        failWith(error, ERROR_CANT_ACCESS_FILE);
        return nullptr;
    }
    return folder;
}

// The folders on the way to the last part of a relative path, each pinned for as long
// as this lives; a link among them is refused.
class PinnedWay
{
public:
    PinnedWay() = default;
    ~PinnedWay()
    {
        for (HANDLE handle : m_handles)
            CloseHandle(handle);
    }
    // A copy would close the same handles a second time.
    PinnedWay(const PinnedWay &) = delete;
    PinnedWay &operator=(const PinnedWay &) = delete;

    // Pins from the outside in, so each parent is fixed before its child is opened. For
    // "a/b/c.txt" it pins "a", then "a/b", and leaves "c.txt" to the caller; "c.txt" alone pins
    // nothing. After a failure the folders already pinned stay held until this object goes.
    bool pin(const std::string &root, const std::string &relative, unsigned long *error)
    {
        std::size_t slash = 0;
        while ((slash = relative.find('/', slash)) != std::string::npos) {
            // The increment hands the old position to substr and moves the search past this slash;
            // without it find() would return the same slash forever.
            HANDLE folder = pinFolder(joinPath(root, relative.substr(0, slash++)), error);
            if (!folder)
                return false;
            m_handles.push_back(folder);
        }
        return true;
    }

private:
    std::vector<HANDLE> m_handles;
};

InstallFolder::Facts factsOf(const BY_HANDLE_FILE_INFORMATION &info)
{
    InstallFolder::Facts facts;
    // The reparse test comes first because a link to a folder also has the directory attribute and
    // would otherwise count as a Folder.
    facts.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? PathKind::Other
        : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)             ? PathKind::Folder
                                                                         : PathKind::File;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A high part of 1
    // and a low part of 0 give 4294967296 bytes.
    facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts.links = info.nNumberOfLinks;
    facts.volume = info.dwVolumeSerialNumber;
    // Together with the volume serial number this tells whether two names lead to the same file.
    facts.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return facts;
}

// Opens the last part itself, never what a reparse point leads to.
HANDLE openLeaf(const std::string &path, DWORD access, DWORD share)
{
    // Opens folders as well as files, so callers must check the kind themselves. Failure is
    // INVALID_HANDLE_VALUE here, not the nullptr that pinFolder() returns.
    return CreateFileW(widePath(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool transient(DWORD code)
{
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

} // namespace

unsigned long InstallFolder::notAFolderError()
{
    return ERROR_DIRECTORY;
}

InstallFolder::~InstallFolder()
{
    close();
}

// The source gives up its handle, so its destructor does not close the one now owned here.
InstallFolder::InstallFolder(InstallFolder &&other) noexcept : m_handle(other.m_handle), m_path(std::move(other.m_path))
{
    other.m_handle = nullptr;
}

InstallFolder &InstallFolder::operator=(InstallFolder &&other) noexcept
{
    // Without this test, assigning an object to itself would close its folder and leave it with no
    // handle.
    if (this != &other) {
        close();
        m_handle = other.m_handle;
        m_path = std::move(other.m_path);
        other.m_handle = nullptr;
    }
    return *this;
}

bool InstallFolder::open(const std::string &absolute, unsigned long *error)
{
    // The former folder is let go first, so a failed open leaves the object closed and not still
    // on the old folder.
    close();
    HANDLE folder = pinFolder(absolute, error);
    if (!folder)
        return false;
    m_handle = folder;
    m_path = normalizedPath(absolute);
    return true;
}

void InstallFolder::close()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
    // Makes a second close() harmless; open(), move assignment and the destructor all call it.
    m_handle = nullptr;
}

bool InstallFolder::isOpen() const
{
    return m_handle != nullptr;
}

// A missing path is not a failure: the result is true and *facts keeps its default values. When a
// folder on the way is missing, *error may still have been written, so it means something only
// after false.
bool InstallFolder::facts(const std::string &relative, Facts *facts, unsigned long *error) const
{
    *facts = Facts();
    BY_HANDLE_FILE_INFORMATION info;
    if (relative.empty()) {
        if (!GetFileInformationByHandle(static_cast<HANDLE>(m_handle), &info))
            return failWith(error);
        *facts = factsOf(info);
        return true;
    }
    PinnedWay way;
    if (!way.pin(m_path, relative, error))
        return isMissing(GetLastError());
    // Asking for attributes alone, with full sharing, works even on a file that another process
    // has open.
    HANDLE leaf = openLeaf(pathOf(relative), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    // failWith() returns false, so the whole expression is true only for a missing path.
    if (leaf == INVALID_HANDLE_VALUE)
        return isMissing(GetLastError()) || failWith(error);
    const bool ok = GetFileInformationByHandle(leaf, &info);
    const DWORD code = GetLastError();
    CloseHandle(leaf);
    if (!ok)
        return failWith(error, code);
    *facts = factsOf(info);
    return true;
}

bool InstallFolder::readFile(const std::string &relative, std::string *content, unsigned long *error) const
{
    PinnedWay way;
    if (!way.pin(m_path, relative, error))
        return false;
    HANDLE file = openLeaf(pathOf(relative), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    BY_HANDLE_FILE_INFORMATION info;
    // A folder or a link is refused here, before *content is touched.
    if (!GetFileInformationByHandle(file, &info) || factsOf(info).kind != PathKind::File) {
        CloseHandle(file);
        return failWith(error, ERROR_CANT_ACCESS_FILE);
    }
    content->clear();
    char buffer[65536];
    // A file of 70000 bytes is read as 65536, then 4464, then 0, which ends the loop. If a read
    // fails midway, *content keeps the part read so far.
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr)) {
            const DWORD code = GetLastError();
            CloseHandle(file);
            return failWith(error, code);
        }
        if (read == 0)
            break;
        content->append(buffer, read);
    }
    CloseHandle(file);
    return true;
}

bool InstallFolder::writeFileDurably(const std::string &relative, const std::string &content,
                                     unsigned long *error) const
{
    // The content goes to a file beside the target, "a/b.txt.tmp" for "a/b.txt", is flushed, and
    // is then renamed over the target. The target name is not touched until the data is on the
    // disk. Both names share a folder, so one set of pins covers them.
    PinnedWay way;
    if (!way.pin(m_path, relative, error))
        return false;
    Observer *const watch = observer();
    const std::string tempPath = pathOf(relative + ".tmp");
    const std::wstring temp = widePath(tempPath);
    if (watch)
        watch->before(Change::NewFile, tempPath, std::string());
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    if (watch) {
        watch->created(tempPath);
        watch->before(Change::WriteData, tempPath, std::string());
    }
    FileOperations &system = systemFileOperations();
    const FileOperations::Handle handle = FileOperations::Handle(reinterpret_cast<INT_PTR>(file));
    unsigned long code = 0;
    // The flush runs only after a complete write, so code belongs to whichever step failed.
    const bool ok = system.writeFile(handle, content.data(), content.size(), &code) && system.flushFile(handle, &code);
    // Closed before the delete or the rename, since the file was opened without sharing and both
    // would fail while the handle is open.
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        return failWith(error, code);
    }
    if (watch) {
        watch->flushed(tempPath, false, true);
        watch->before(Change::Rename, tempPath, pathOf(relative));
    }
    if (!MoveFileExW(temp.c_str(), widePath(pathOf(relative)).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved because DeleteFileW may change the last error.
        const DWORD moveError = GetLastError();
        DeleteFileW(temp.c_str());
        return failWith(error, moveError);
    }
    return true;
}

bool InstallFolder::flush(const std::string &, unsigned long *) const
{
    // Renames with MOVEFILE_WRITE_THROUGH are on the disk when they return.
    return true;
}

// Stops at the first file that fails and leaves its index in *failed. That index is also written
// for files that pass, and not at all for an empty list, so it counts only after false.
bool InstallFolder::prepareStagedFiles(const std::vector<std::string> &relatives, const std::vector<int> &,
                                       std::vector<Facts> *facts, std::vector<std::string> *held, std::size_t *failed,
                                       unsigned long *error) const
{
    held->clear();
    facts->assign(relatives.size(), Facts());
    for (std::size_t i = 0; i < relatives.size(); ++i) {
        *failed = i;
        PinnedWay way;
        if (!way.pin(m_path, relatives[i], error))
            return false;
        const std::string path = pathOf(relatives[i]);
        // Writing is shared by nobody while the file is checked and flushed.
        HANDLE file = openLeaf(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
        bool flushable = true;
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (!transient(code))
                return failWith(error, code);
            // Held by a scanner: checked through a handle that only reads attributes.
            file = openLeaf(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
            if (file == INVALID_HANDLE_VALUE)
                return failWith(error);
            // Flushing needs write access, which this handle lacks. The file's kind and links are
            // still checked, and its full path in *held tells the caller that it was not flushed.
            flushable = false;
            held->push_back(path);
        }
        BY_HANDLE_FILE_INFORMATION info;
        bool ok = GetFileInformationByHandle(file, &info);
        DWORD code = GetLastError();
        if (ok) {
            (*facts)[i] = factsOf(info);
            if ((*facts)[i].kind != PathKind::File) {
                ok = false;
                code = ERROR_CANT_ACCESS_FILE;
            } else if (info.nNumberOfLinks != 1) {
                // With a second hard link, the content could be changed through another name.
                ok = false;
                code = ERROR_TOO_MANY_LINKS;
            }
        }
        if (ok && flushable) {
            ok = FlushFileBuffers(file);
            code = GetLastError();
        }
        CloseHandle(file);
        if (!ok)
            return failWith(error, code);
    }
    return true;
}

bool InstallFolder::prepareForMove(const std::string &relative, unsigned long *error) const
{
    PinnedWay way;
    if (!way.pin(m_path, relative, error))
        return false;
    const std::wstring wide = widePath(pathOf(relative));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return failWith(error);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return failWith(error, ERROR_CANT_ACCESS_FILE);
    // Windows refuses to replace or delete a read-only file. The attribute stays cleared even if a
    // later step fails.
    if ((attributes & FILE_ATTRIBUTE_READONLY)
        && !SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        return failWith(error);
    // A trial run: a rename needs DELETE access, and this open fails if another process holds the
    // file without sharing deletion. Nothing is reserved once the handle is closed, so the move
    // itself can still fail.
    HANDLE file = openLeaf(pathOf(relative), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    CloseHandle(file);
    return true;
}

bool InstallFolder::moveFile(const std::string &from, const InstallFolder &to, const std::string &toRelative,
                             bool replace, unsigned long *error) const
{
    // The two sides may lie under different roots, so each gets its own pins, held until the move
    // is done.
    PinnedWay fromWay, toWay;
    if (!fromWay.pin(m_path, from, error) || !toWay.pin(to.m_path, toRelative, error))
        return false;
    if (Observer *watch = observer())
        watch->before(Change::Rename, pathOf(from), to.pathOf(toRelative));
    // Without the replace flag, an existing target makes the move fail. Copying is not allowed
    // either, so a move to another volume fails instead of turning into a copy.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(widePath(pathOf(from)).c_str(), widePath(to.pathOf(toRelative)).c_str(), flags))
        return failWith(error);
    return true;
}

bool InstallFolder::removeFile(const std::string &relative, unsigned long *error) const
{
    PinnedWay way;
    // A missing folder on the way means the file is gone already, which counts as success.
    if (!way.pin(m_path, relative, error))
        return isMissing(GetLastError());
    if (Observer *watch = observer())
        watch->before(Change::RemoveFile, pathOf(relative), std::string());
    const std::wstring wide = widePath(pathOf(relative));
    if (DeleteFileW(wide.c_str()))
        return true;
    const DWORD code = GetLastError();
    if (isMissing(code))
        return true;
    // A read-only file is refused with this code, so the attribute is cleared and the delete tried
    // once more. Folders give the same code and are left alone. If the second try fails too, the
    // first code is reported.
    if (code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)
            && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
            if (DeleteFileW(wide.c_str()))
                return true;
        }
    }
    return failWith(error, code);
}

bool InstallFolder::makeFolder(const std::string &relative, unsigned long *error) const
{
    PinnedWay way;
    // Each parent must exist already, because pin() opens them; only the last part is created.
    if (!way.pin(m_path, relative, error))
        return false;
    Observer *const watch = observer();
    if (watch)
        watch->before(Change::MakeFolder, pathOf(relative), std::string());
    if (CreateDirectoryW(widePath(pathOf(relative)).c_str(), nullptr)) {
        if (watch)
            watch->created(pathOf(relative));
        return true;
    }
    const DWORD code = GetLastError();
    Facts what;
    unsigned long ignored = 0;
    // A folder that is already there is success, but a file or a link of that name is not. The
    // separate error variable keeps this inquiry from writing to the caller's.
    if (code == ERROR_ALREADY_EXISTS && facts(relative, &what, &ignored) && what.kind == PathKind::Folder)
        return true;
    return failWith(error, code);
}

bool InstallFolder::removeEmptyFolder(const std::string &relative, unsigned long *error) const
{
    PinnedWay way;
    if (!way.pin(m_path, relative, error))
        return isMissing(GetLastError());
    if (Observer *watch = observer())
        watch->before(Change::RemoveFolder, pathOf(relative), std::string());
    // Fails on a folder that still has entries, which is then left as it is and reported.
    if (RemoveDirectoryW(widePath(pathOf(relative)).c_str()))
        return true;
    const DWORD code = GetLastError();
    return isMissing(code) || failWith(error, code);
}

bool InstallFolder::list(const std::string &relative, std::vector<std::string> *names, unsigned long *error) const
{
    PinnedWay way;
    // The added slash makes pin() hold the listed folder too: "a/b/" pins "a" and "a/b". An empty
    // path means the root, which m_handle already holds.
    if (!relative.empty() && !way.pin(m_path, relative + "/", error))
        return false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(widePath(joinPath(pathOf(relative), "*")).c_str(), &data);
    names->clear();
    // A drive root has no "." or ".." entries, so an empty one matches nothing; that is an empty
    // list, not a failure.
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND || failWith(error);
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        names->push_back(utf8Text(name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

bool InstallFolder::probe(const std::string &relative, unsigned long *error) const
{
    // Finds out whether the folder can be written to by creating a file in it. As in list(), the
    // added slash pins the folder itself.
    PinnedWay way;
    if (!relative.empty() && !way.pin(m_path, relative + "/", error))
        return false;
    // Deleted by the system when the handle closes, also when the process is killed.
    const std::wstring probe = widePath(joinPath(pathOf(relative), ".orvex-update-probe"));
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    CloseHandle(file);
    return true;
}

} // namespace platform
