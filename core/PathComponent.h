#pragma once

#include <QString>

// The last component of a name the page sends. The page runs on Windows, so a backslash
// separates folders as well as a slash, on every platform.
QString lastPathComponent(const QString &name);
