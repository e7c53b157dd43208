#include "tests/exchange/ImmutableFlag.h"

#include <QDir>
#include <QHash>

#include <windows.h>

namespace ImmutableFlag {

namespace {
// Files held open without FILE_SHARE_DELETE, as an editor holds an open document:
// Windows then refuses to rename, replace or delete them.
QHash<QString, HANDLE> &held()
{
    static QHash<QString, HANDLE> files;
    return files;
}
} // namespace

bool set(const QString &path, bool immutable)
{
    const QString native = QDir::toNativeSeparators(path);
    if (!immutable) {
        const HANDLE handle = held().take(native);
        return handle && CloseHandle(handle);
    }
    if (held().contains(native))
        return true;
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    held().insert(native, handle);
    return true;
}

} // namespace ImmutableFlag
