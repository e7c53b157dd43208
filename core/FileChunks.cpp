/*
 * Serves a file in numbered chunks without keeping state between calls; each read works out its
 * own offset and clips the length to what is left.
 */
#include "core/FileChunks.h"

#include "core/ChunkBase64.h"

#include <QFile>

#include <algorithm>
#include <limits>

int fileChunkCount(qint64 size, int chunkSize)
{
    if (chunkSize < 1 || size < 0)
        return 0;
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3.
    const qint64 count = (size + chunkSize - 1) / chunkSize;
    return count > std::numeric_limits<int>::max() ? 0 : int(count);
}

QString readFileChunkBase64(const QString &path, int index, int chunkSize)
{
    if (chunkSize < 1 || index < 0)
        return {};
    // Opened anew for every chunk, so the page always reads what is on disk now.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Widened before multiplying, since offsets past 2 GiB do not fit an int.
    const qint64 offset = qint64(index) * chunkSize;
    const qint64 left = file.size() - offset;
    if (left <= 0 || !file.seek(offset))
        return {};
    return encodeChunkBase64(file.read(std::min<qint64>(chunkSize, left)));
}
