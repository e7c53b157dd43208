#pragma once

#include "update/DeltaEntry.h"
#include "update/ManifestFile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

// What the incremental mode makes of a finished scan, and the addresses it fetches from.
namespace DeltaPlan {

// The sum of the sizes of the delta's files (held at the largest 64-bit value rather
// than overflowing).
qint64 totalSize(const QList<DeltaEntry> &entries);

// The sum of all manifest file sizes (held at the largest 64-bit value rather than
// overflowing).
qint64 fullSize(const ManifestFiles &files);

// A delta of more than half the full size is fetched as the full package instead;
// exactly half is still fetched file by file.
bool isTooLarge(qint64 deltaBytes, qint64 fullSize);

// The package address used when the delta is too large: the store base followed
// directly by "../velmora-ota-<version>.zip", as text, then read tolerantly.
QUrl fallbackPackageUrl(const QString &otaBase, const QString &version);

// A file's store address: the base followed directly by the path percent-encoded as
// UTF-8, with "/" and the unreserved characters left as they are.
QUrl fileUrl(const QString &otaBase, const QString &path);

} // namespace DeltaPlan
