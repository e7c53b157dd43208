#pragma once

#include <QString>

// The file system's immutable attribute: such a file can be neither renamed nor
// deleted, not even by root. False when the file system or the caller's rights do
// not allow setting it.
namespace ImmutableFlag {

bool set(const QString &path, bool immutable);

} // namespace ImmutableFlag
