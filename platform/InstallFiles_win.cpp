/*
 * Does the file operations through the wide-character Win32 calls, passing paths through widePath
 * first. Both "/" and "\" are understood as separators, and normalizedPath settles on "/". Error
 * codes come from GetLastError, so they are saved before CloseHandle or DeleteFileW and restored
 * for failWith. Renames ask for write-through, which leaves flushFolder nothing to do.
 */
#include "platform/InstallFiles.h"

#include "platform/WideText.h"

#include <windows.h>

namespace platform {

namespace {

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

// A root: "C:/" or "//server/share".
bool isRoot(const std::string &path)
{
    if (path.size() == 3 && path[1] == ':' && isSeparator(path[2]))
        return true;
    // In "//server/share" the search from 2 finds the separator at 8, and nothing follows after 9,
    // so it is a root. "//server/share/x" has a further separator and is not.
    if (path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1])) {
        const std::size_t server = path.find_first_of("/\\", 2);
        return server != std::string::npos && path.find_first_of("/\\", server + 1) == std::string::npos;
    }
    return false;
}

} // namespace

// "C:/x" and "//server/share" pass. "C:x" depends on the drive's current folder and "/x" on the
// current drive, so both are refused.
bool isAbsolutePath(const std::string &path)
{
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
    while (out.size() > 1 && out.back() == '/' && !isRoot(out))
        out.pop_back();
    return out;
}

std::string parentFolder(const std::string &path)
{
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return ".";
    const std::string parent = path.substr(0, slash);
    // "C:/app" cuts to "C:", which needs its slash back to name the root. "C:/" therefore yields
    // itself, and the climb in makeFolderPath ends.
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
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        failWith(error);
        return PathKind::Missing;
    }
    // Tested before the folder bit, because a junction or folder link carries both and must not
    // pass for a real folder.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return PathKind::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return PathKind::Folder;
    return PathKind::File;
}

bool fileSize(const std::string &path, std::uint64_t *size, unsigned long *error)
{
    // The size arrives as two 32-bit halves: high 1 and low 5 make 4294967301. The high half is
    // widened before the shift, since shifting a 32-bit value by 32 is undefined.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard, &data))
        return failWith(error);
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool freeSpace(const std::string &folder, std::uint64_t *bytes, unsigned long *error)
{
    // This output is what the calling user may still use, so a quota can make it smaller than the
    // free space of the whole volume.
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(widePath(folder).c_str(), &available, nullptr, nullptr))
        return failWith(error);
    *bytes = available.QuadPart;
    return true;
}

bool writeFileDurably(const std::string &path, const std::string &content, unsigned long *error)
{
    const std::wstring temp = widePath(path + ".tmp");
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    DWORD written = 0;
    // Comparing with the full size also catches content too long for a DWORD: 4294967301 bytes
    // would be cast to 5, and 5 written bytes do not match.
    const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)
        && written == content.size() && FlushFileBuffers(file);
    const DWORD saved = GetLastError();
    // The handle was opened without sharing, so it has to be closed before the temporary can be
    // renamed or deleted.
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(temp.c_str());
        SetLastError(saved);
        return failWith(error);
    }
    if (!MoveFileExW(temp.c_str(), widePath(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD moveError = GetLastError();
        DeleteFileW(temp.c_str());
        SetLastError(moveError);
        return failWith(error);
    }
    return true;
}


bool flushFolder(const std::string &, unsigned long *)
{
    return true;
}

bool moveFile(const std::string &from, const std::string &to, bool replace, unsigned long *error)
{
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning
    // into a copy. Without the replace flag the call itself refuses an existing target.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (replace)
        flags |= MOVEFILE_REPLACE_EXISTING;
    if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(), flags))
        return failWith(error);
    return true;
}

// Codes that another program holding the file can cause. ERROR_ACCESS_DENIED also comes from a
// lasting lack of rights, so true does not promise that a retry will succeed.
bool isTransientFileError(unsigned long error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}



bool appendToFile(const std::string &path, const std::string &text, unsigned long *error)
{
    // FILE_APPEND_DATA without general write access puts the text at the end of the file, and the
    // sharing flags let others read, write, rename or delete the file meanwhile.
    HANDLE file = CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return failWith(error);
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const DWORD saved = GetLastError();
    CloseHandle(file);
    SetLastError(saved);
    return ok || failWith(error);
}

bool fileNamesIgnoreCase()
{
    return true;
}

bool makeFolder(const std::string &path, unsigned long *error)
{
    if (CreateDirectoryW(widePath(path).c_str(), nullptr))
        return true;
    if (GetLastError() == ERROR_ALREADY_EXISTS && pathKind(path, nullptr) == PathKind::Folder)
        return true;
    return failWith(error);
}

bool makeFolderPath(const std::string &path, unsigned long *error)
{
    if (pathKind(path, nullptr) == PathKind::Folder)
        return true;
    const std::string parent = parentFolder(path);
    // The climb also stops at a share root: the parent of "//server/share" would be "//server",
    // which is no folder that can be created.
    if (parent != path && parent != "." && !isRoot(path) && !makeFolderPath(parent, error))
        return false;
    return makeFolder(path, error);
}

bool removeEmptyFolder(const std::string &path, unsigned long *error)
{
    if (RemoveDirectoryW(widePath(path).c_str()))
        return true;
    const DWORD code = GetLastError();
    // The second code means that a folder on the way is missing, in which case the target is gone
    // as well.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return true;
    return failWith(error);
}


} // namespace platform
