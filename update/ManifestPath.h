#pragma once

#include <QString>

// Whether a manifest file key may become a path below the application folder, the
// staging folder and the store address: relative, "/"-separated, and unable to leave
// the folder it is joined to. Refused: an empty key, a leading "/", any "\" or ":"
// (drive letters, alternate data streams), control characters (no Windows file name
// holds one), and any segment that is empty or made only of dots and spaces ("", ".",
// "..", and forms such as ". ." or ".. " that Windows trims to them).
bool isSafeManifestPath(const QString &key);
