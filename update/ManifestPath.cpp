#include "ManifestPath.h"

#include "SafeRelativePath.h"

bool isSafeManifestPath(const QString &key)
{
    return platform::isSafeRelativePath(key.toStdString());
}
