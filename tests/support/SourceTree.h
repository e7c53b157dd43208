#pragma once

#include <QString>

// A file or folder of the source tree, by its path inside the tree ("tools/x.py").
// The tree's place is compiled into one small source of the test support library
// alone, so that the other test compiles do not depend on where the tree was cloned.
QString sourceTreePath(const QString &relative);
