/*
 * Adds up file sizes, decides from them between single files and the full package, and builds the
 * address for either.
 */
#include "update/DeltaPlan.h"

#include <QtNumeric>

#include <limits>

namespace DeltaPlan {

namespace {

qint64 addHeld(qint64 a, qint64 b)
{
    qint64 sum = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end to hold at.
    if (qAddOverflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

} // namespace

qint64 totalSize(const QList<DeltaEntry> &entries)
{
    qint64 total = 0;
    for (const DeltaEntry &entry : entries)
        total = addHeld(total, entry.size);
    return total;
}

qint64 fullSize(const ManifestFiles &files)
{
    qint64 total = 0;
    for (const ManifestFile &file : files)
        total = addHeld(total, file.size);
    return total;
}

bool isTooLarge(qint64 deltaBytes, qint64 fullSize)
{
    // 2 × delta > full, without doubling past the 64-bit range.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    // Twice such a delta exceeds every 64-bit size. Otherwise, with a full size of 100, 50 gives
    // false and 51 true.
    if (deltaBytes > kMax / 2)
        return true;
    if (deltaBytes < kMin / 2)
        return false;
    return 2 * deltaBytes > fullSize;
}

QUrl fallbackPackageUrl(const QString &otaBase, const QString &version)
{
    return QUrl(otaBase + QStringLiteral("../velmora-ota-%1.zip").arg(version), QUrl::TolerantMode);
}

QUrl fileUrl(const QString &otaBase, const QString &path)
{
    // Encoding keeps "#" and "?" part of the path: "a b/c#1" becomes "a%20b/c%231".
    return QUrl(otaBase + QString::fromLatin1(QUrl::toPercentEncoding(path, QByteArrayLiteral("/"))),
                QUrl::TolerantMode);
}

} // namespace DeltaPlan
