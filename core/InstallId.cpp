#include "core/InstallId.h"

#include "core/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace InstallId {

namespace {

constexpr int kBytes = 16;

// The stored id: exactly 32 hexadecimal digits (a line feed after them allowed).
QByteArray readStored(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.read(4 * kBytes).trimmed();
    if (text.size() != 2 * kBytes)
        return {};
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return {};
    }
    return QByteArray::fromHex(text);
}

} // namespace

QString filePath(const QString &folder)
{
    return folder + QStringLiteral("/install_id");
}

QByteArray obtain(const QString &folder)
{
    const QString path = filePath(folder);
    QByteArray id = readStored(path);
    if (!id.isEmpty())
        return id;

    id.resize(kBytes);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(id.data()),
                                         reinterpret_cast<quint32 *>(id.data() + kBytes));
    if (!QDir().mkpath(folder))
        return {};
    // Written aside and renamed into place: the rename refuses to replace, so when two
    // starts race, both go on with the one that landed first.
    const QString aside = path + QStringLiteral(".%1.new").arg(QRandomGenerator::global()->generate(), 8, 16,
                                                                QLatin1Char('0'));
    {
        QFile file(aside);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(id.toHex() + '\n') != 2 * kBytes + 1
            || !file.flush()) {
            file.close();
            QFile::remove(aside);
            return {};
        }
    }
    if (QFile::exists(path) && readStored(path).isEmpty())
        QFile::remove(path); // unreadable content is no identity
    if (!QFile::rename(aside, path))
        QFile::remove(aside);
    return readStored(path);
}

QByteArray forThisUser()
{
    return obtain(AppPaths::appDataFolder());
}

} // namespace InstallId
