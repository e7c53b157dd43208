/*
 * Makes the random content of the benchmark's files: writeRandomFile takes each block from
 * randomBytes, so memory use stays at about one block however large the file.
 */
#include "bench/support/BenchFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator *random = QRandomGenerator::global();
    random->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    // fillRange fills whole 4-byte words; up to 3 bytes remain. Size 10 leaves bytes 8 and 9 to
    // this loop.
    for (qint64 i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(random->generate());
    return bytes;
}

bool writeRandomFile(const QString &path, qint64 size)
{
    constexpr qint64 kBlock = 1 << 20;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (qint64 done = 0; done < size;) {
        const qint64 n = std::min(kBlock, size - done);
        if (file.write(randomBytes(n)) != n)
            return false;
        done += n;
    }
    return true;
}
