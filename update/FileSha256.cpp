#include "update/FileSha256.h"

#include "platform/Sha256.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

constexpr qint64 kChunkSize = 65536;

QString toHex(const unsigned char *digest, int size)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), size).toHex());
}

// Qt's own SHA-256 is several times slower; it only stands in when the system's
// library cannot give a hash at all.
QString deviceSha256HexPortable(QIODevice &device, QByteArray &buffer)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (;;) {
        const qint64 read = device.read(buffer.data(), kChunkSize);
        if (read <= 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), read));
    }
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

QString deviceSha256Hex(QIODevice &device)
{
    QByteArray buffer(kChunkSize, Qt::Uninitialized);
    platform::Sha256 hash;
    // The choice falls before the first read: a device's consumed bytes might not be readable
    // again, so a failure later on gives an empty text instead of a second attempt.
    if (!hash.isValid())
        return deviceSha256HexPortable(device, buffer);
    for (;;) {
        const qint64 read = device.read(buffer.data(), kChunkSize);
        // Zero is the end and a negative count a failed read; a device with nothing left gives the
        // digest of empty input.
        if (read <= 0)
            break;
        hash.update(buffer.constData(), static_cast<std::size_t>(read));
    }
    platform::Sha256::Digest digest{};
    if (!hash.finish(digest))
        return {};
    return toHex(digest.data(), static_cast<int>(digest.size()));
}

QString fileSha256Hex(const QString &path)
{
    QFile file(path);
    // Unbuffered: the chunks go straight from the system into our buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return deviceSha256Hex(file);
}

QString sha256Hex(const QByteArray &bytes)
{
    platform::Sha256 hash;
    platform::Sha256::Digest digest{};
    // Unlike with a device, the input is still at hand, so a failure at any step can start over
    // with Qt's hash.
    if (!hash.isValid() || !hash.update(bytes.constData(), static_cast<std::size_t>(bytes.size()))
        || !hash.finish(digest))
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return toHex(digest.data(), static_cast<int>(digest.size()));
}
