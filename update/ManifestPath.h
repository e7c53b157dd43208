#pragma once

#include <QString>

// Whether a manifest file key may become a path below the application folder, the
// staging folder and the store address: the one relative-path rule that the external
// updater applies to its list too (platform::isSafeRelativePath).
bool isSafeManifestPath(const QString &key);
