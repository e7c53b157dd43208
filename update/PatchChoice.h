#pragma once

#include "update/DeltaEntry.h"
#include "update/FilePatch.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// Which files of a delta come as a patch: those whose installed copy has the digest a
// patch of the manifest was made from.
namespace PatchChoice {

// The files the scan hashes whatever their size, so that their digest can choose.
QSet<QString> patchedPaths(const FilePatches &patches);

// By index into the delta: the patch for that file, where one fits its installed copy
// (the smallest, where more than one does).
QHash<int, FilePatch> choose(const QList<DeltaEntry> &delta, const FilePatches &patches);

// The delta with the files that have a patch first, the largest first, the others after
// them in their order: the patches that take longest to apply arrive first and are
// applied while the rest is still on its way.
QList<DeltaEntry> patchedFirst(const QList<DeltaEntry> &delta, const FilePatches &patches);

// The bytes to fetch: the patch's size where there is one, the file's otherwise (held
// at the largest 64-bit value rather than overflowing).
qint64 fetchBytes(const QList<DeltaEntry> &delta, const QHash<int, FilePatch> &chosen);

} // namespace PatchChoice
