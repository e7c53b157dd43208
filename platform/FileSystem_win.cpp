/*
 * Implements the path helpers and the file and folder calls on Win32. The path helpers work on
 * UTF-8 text and take both kinds of slash; widePath converts a path only when a system call needs
 * it. Most failures leave through failWith, which reads the thread's last error and so must run
 * before another Win32 call can change it. Replacing a file does its checks and attribute changes
 * directly, then hands the rename and the folder flush to fileOperations().
 */
#include "platform/FileSystem.h"

#include "platform/FileOperations.h"
#include "platform/WideText.h"

#include <windows.h>

namespace platform {

namespace {

// Returns false in every case, so that a caller can store the code and give up in one statement.
bool failWith(unsigned long *error)
{
    if (error)
        *error = GetLastError();
    return false;
}

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

bool isRootPath(const std::string &path)
{
    if (path.size() == 3 && path[1] == ':' && isSeparator(path[2]))
        return true;
    // The share form needs exactly one separator after the leading two: "//server/share" is a
    // root, while "//server" and "//server/share/x" are not.
    if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        const std::size_t server = path.find_first_of("/\\", 2);
        return server != std::string::npos && path.find_first_of("/\\", server + 1) == std::string::npos;
    }
    return false;
}

bool isAbsolutePath(const std::string &path)
{
    // The separator after the colon matters: "C:file" is relative to the current folder of drive C
    // and is refused.
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
        && path[1] == ':' && isSeparator(path[2]))
        return true;
    return path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]);
}

std::string normalizedPath(const std::string &path)
{
    std::string out = path;
    for (char &c : out) {
        if (c == '\\')
            c = '/';
    }
    while (out.size() > 1 && out.back() == '/' && !isRootPath(out))
        out.pop_back();
    return out;
}

std::string parentFolder(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    const std::string parent = path.substr(0, slash);
    // The cut leaves "C:" for "C:/games", so the slash is put back. "C:/" thereby is its own
    // parent, one of the conditions on which makeFolderPath stops climbing.
    if (parent.size() == 2 && parent[1] == ':')
        return parent + "/";
    return parent;
}

std::string joinPath(const std::string &folder, const std::string &relative)
{
    if (!folder.empty() && isSeparator(folder.back()))
        return folder + relative;
    return folder + "/" + relative;
}

PathKind pathKind(const std::string &path, unsigned long *error)
{
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    // Every failure to read the attributes counts as Missing, not just an absent name; only the
    // code in *error tells them apart.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        failWith(error);
        return PathKind::Missing;
    }
    // Tested before the folder bit, because a junction or a link to a folder carries both and
    // would otherwise pass for a real folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathKind::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return PathKind::Folder;
    return PathKind::File;
}

bool fileSize(const std::string &path, std::uint64_t *size, unsigned long *error)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    // The size arrives as two 32-bit halves: a high part of 1 and a low part of 5 make 4294967301
    // bytes.
    if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data))
        return failWith(error);
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error)
{
    ULARGE_INTEGER available;
    // The first result is what the calling user may still use, which a quota can make smaller than
    // the free space of the whole volume.
    if (!GetDiskFreeSpaceExW(widePath(folder).c_str(), &available, nullptr, nullptr))
        return failWith(error);
    *bytes = available.QuadPart;
    return true;
}

// Succeeds without looking at the path, so true does not show that the folder exists.
bool flushFolder(const std::string &, unsigned long *)
{
    return true;
}

bool moveFile(const std::string &from, const std::string &to, bool replace, unsigned long *error)
{
    // Copying is not allowed by these flags, so a move to another volume fails instead of turning
    // into a copy that could stop halfway.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), flags))
        return failWith(error);
    return true;
}

bool isTransientFileError(unsigned long error)
{
    // replaceFile also reports access denied for a folder or a read-only target, so true does not
    // promise that waiting will help.
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool appendToFile(const std::string &path, const std::string &text, unsigned long *error)
{
    // With append access alone, each write lands at the current end of the file, even when another
    // process appends too. The sharing flags let others write, rename or delete the log while it
    // is open.
    HANDLE file = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    unsigned long code = 0;
    // Uses the system's own operations, not fileOperations(), and with them the loop that finishes
    // short writes. The code stays in a local, so closing the handle cannot disturb it.
    const bool ok = systemFileOperations().writeFile(FileOperations::Handle(reinterpret_cast<INT_PTR>(file)),
                                                     text.data(), text.size(), &code);
    CloseHandle(file);
    if (!ok && error)
        *error = code;
    return ok;
}

bool fileNamesIgnoreCase()
{
    return true;
}

bool makeFolder(const std::string &path, unsigned long *error)
{
    if (CreateDirectoryW(widePath(path).c_str(), nullptr))
        return true;
    // Only a real folder of that name is as good as a new one; a file or a link there remains an
    // error.
    if (GetLastError() == ERROR_ALREADY_EXISTS && pathKind(path, nullptr) == PathKind::Folder)
        return true;
    return failWith(error);
}

bool removeEmptyFolder(const std::string &path, unsigned long *error)
{
    if (RemoveDirectoryW(widePath(path).c_str()))
        return true;
    const DWORD code = GetLastError();
    // A missing parent is as good as a missing folder: either way there is nothing left to remove.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return true;
    return failWith(error);
}

namespace {

// What a failed rename over the target means for the caller.
ReplaceOutcome renameOutcome(unsigned long code)
{
    switch (code) {
    // Only this code blames the source. A missing path falls to the default and counts as Failed.
    case ERROR_FILE_NOT_FOUND:
        return ReplaceOutcome::SourceMissing;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_ALREADY_EXISTS:
        return ReplaceOutcome::TargetBusy;
    default:
        return ReplaceOutcome::Failed;
    }
}

} // namespace

ReplaceOutcome replaceFile(const std::string &source, const std::string &target, unsigned long *error)
{
    const std::wstring from = widePath(source);
    const std::wstring to = widePath(target);
    if (from.empty() || to.empty()) {
        // No system call has failed here, so the code is set by hand for failWith to pick up.
        SetLastError(ERROR_INVALID_NAME);
        failWith(error);
        return ReplaceOutcome::Failed;
    }
    const DWORD sourceAttributes = GetFileAttributesW(from.c_str());
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES || (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failWith(error);
        return ReplaceOutcome::SourceMissing;
    }
    const DWORD targetAttributes = GetFileAttributesW(to.c_str());
    // A read-only file is protected from being written; a replacement would undo that.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES
        && (targetAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
        if (error)
            *error = ERROR_ACCESS_DENIED;
        return ReplaceOutcome::TargetBusy;
    }
    // The new content takes the old file's place and so its attributes: a hidden or
    // system file stays one. The archive bit stays the new file's own: it was written.
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
        const DWORD carried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        // The carried bits come from the target alone and the rest from the source. Source archive
        // (0x20) with target hidden and archive (0x22) gives 0x22; a hidden source loses that bit
        // if the target is not hidden. NORMAL is valid only by itself, so it is masked out here
        // and put back below when nothing else remains.
        const DWORD wanted = (sourceAttributes & ~carried & ~FILE_ATTRIBUTE_NORMAL) | (targetAttributes & carried);
        // Set even when they look the same: Wine shows dot-files as hidden without storing it.
        if ((wanted != (sourceAttributes & ~FILE_ATTRIBUTE_NORMAL) || (targetAttributes & carried) != 0)
            && !SetFileAttributesW(from.c_str(), wanted == 0 ? FILE_ATTRIBUTE_NORMAL : wanted)) {
            failWith(error);
            return GetLastError() == ERROR_FILE_NOT_FOUND ? ReplaceOutcome::SourceMissing : ReplaceOutcome::Failed;
        }
    }

    // One call, no moment without a target: the file system swaps the entry, and
    // WRITE_THROUGH returns only once the move is on the disk.
    FileOperations &operations = fileOperations();
    unsigned long code = 0;
    // The attributes are already on the source, so the file never appears under the target's name
    // without them.
    if (operations.renameFile(source, target, &code)) {
        // The result is not used, because the replacement has already happened.
        operations.flushFolder(parentFolder(target));
        return ReplaceOutcome::Replaced;
    }
    if (error)
        *error = code;
    return renameOutcome(code);
}

RegularFileRead readRegularFile(const std::string &path, std::size_t maxBytes, std::string *content)
{
    // Cleared first, so every outcome but Read leaves the caller with an empty string.
    content->clear();
    const std::wstring wide = widePath(path);
    if (wide.empty())
        return RegularFileRead::Failed;
    // Others may go on writing or replace the file meanwhile; a folder needs backup
    // semantics to open at all, so it is refused below as what it is.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return RegularFileRead::Missing;
        // Opening a folder without backup semantics fails much like a denied file, so the
        // attributes are asked to tell the two apart.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return RegularFileRead::NotRegular;
        return RegularFileRead::Failed;
    }
    // A pipe, console or device behind the name is not a file to read.
    BY_HANDLE_FILE_INFORMATION info;
    // The type is checked first, since file information is only asked of a disk file. A failure of
    // that query also ends as NotRegular.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        return RegularFileRead::NotRegular;
    }
    const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        CloseHandle(file);
        return RegularFileRead::TooLarge;
    }
    // The spare byte reveals a file that grew after the size check: with maxBytes 100, a file now
    // at 150 fills all 101 bytes and is TooLarge, where a buffer of 100 would pass off its
    // beginning as the whole.
    std::string text(maxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const DWORD want = static_cast<DWORD>(text.size() - got > 0x10000000 ? 0x10000000 : text.size() - got);
        DWORD n = 0;
        if (!ReadFile(file, &text[got], want, &n, nullptr)) {
            CloseHandle(file);
            return RegularFileRead::Failed;
        }
        // A successful read of zero bytes is the end of the file, which may come early if the file
        // shrank meanwhile.
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(file);
    if (got > maxBytes)
        return RegularFileRead::TooLarge;
    // Drops the unused zero bytes, so the length is what was really read and not the size reported
    // earlier.
    text.resize(got);
    *content = std::move(text);
    return RegularFileRead::Read;
}

} // namespace platform
