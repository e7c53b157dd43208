#include "ManifestPath.h"

#include <QList>
#include <QStringView>

namespace {

bool isOnlyDotsAndSpaces(QStringView segment)
{
    for (QChar c : segment) {
        if (c != QLatin1Char('.') && c != QLatin1Char(' '))
            return false;
    }
    return true;
}

} // namespace

bool isSafeManifestPath(const QString &key)
{
    if (key.isEmpty())
        return false;
    for (QChar c : key) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    // An empty segment also covers a leading "/" (absolute) and a trailing one.
    for (QStringView segment : QStringView(key).split(QLatin1Char('/'))) {
        if (isOnlyDotsAndSpaces(segment))
            return false;
    }
    return true;
}
