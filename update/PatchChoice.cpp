/*
 * Pairs the files of a delta with patches made from their installed copies, and derives the fetch
 * order and the byte total from that pairing. choose() keys its result by index into the delta it
 * was given, so a delta reordered by patchedFirst() needs a new choose() before fetchBytes() can
 * use it.
 */
#include "update/PatchChoice.h"

#include <QtNumeric>

#include <algorithm>
#include <limits>

namespace PatchChoice {

QSet<QString> patchedPaths(const FilePatches &patches)
{
    QSet<QString> paths;
    for (auto it = patches.cbegin(); it != patches.cend(); ++it)
        paths.insert(it.key());
    return paths;
}

QHash<int, FilePatch> choose(const QList<DeltaEntry> &delta, const FilePatches &patches)
{
    QHash<int, FilePatch> chosen;
    for (int i = 0; i < delta.size(); ++i) {
        const DeltaEntry &entry = delta.at(i);
        // The scan leaves the digest empty when it did not hash the file or could not read it; no
        // patch base can be matched then.
        if (entry.installedSha256.isEmpty())
            continue;
        const QList<FilePatch> offered = patches.value(entry.path);
        for (const FilePatch &patch : offered) {
            // A patch no smaller than the file saves nothing.
            if (patch.from.compare(entry.installedSha256, Qt::CaseInsensitive) != 0 || patch.size >= entry.size)
                continue;
            const auto it = chosen.constFind(i);
            // Strictly smaller, so of two fitting patches of equal size the first one listed
            // stays.
            if (it == chosen.cend() || patch.size < it->size)
                chosen.insert(i, patch);
        }
    }
    return chosen;
}

QList<DeltaEntry> patchedFirst(const QList<DeltaEntry> &delta, const FilePatches &patches)
{
    const QHash<int, FilePatch> chosen = choose(delta, patches);
    QList<DeltaEntry> patched;
    QList<DeltaEntry> others;
    for (int i = 0; i < delta.size(); ++i)
        (chosen.contains(i) ? patched : others).append(delta.at(i));
    // Sorted by the size of the whole file, not of its patch; files of equal size keep their delta
    // order.
    std::stable_sort(patched.begin(), patched.end(),
                     [](const DeltaEntry &a, const DeltaEntry &b) { return a.size > b.size; });
    return patched + others;
}

qint64 fetchBytes(const QList<DeltaEntry> &delta, const QHash<int, FilePatch> &chosen)
{
    qint64 total = 0;
    for (int i = 0; i < delta.size(); ++i) {
        const auto it = chosen.constFind(i);
        const qint64 bytes = it == chosen.cend() ? delta.at(i).size : it->size;
        if (qAddOverflow(total, bytes, &total))
            return std::numeric_limits<qint64>::max();
    }
    return total;
}

} // namespace PatchChoice
