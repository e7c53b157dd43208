/*
 * Passes the key as UTF-8 to the shared relative-path rule.
 */
#include "update/ManifestPath.h"

#include "platform/SafeRelativePath.h"

bool isSafeManifestPath(const QString &key)
{
    return platform::isSafeRelativePath(key.toStdString());
}
