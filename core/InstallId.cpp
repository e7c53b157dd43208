#include "core/InstallId.h"

#include "core/AppPaths.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace InstallId {

namespace {

constexpr int kBytes = 16;

// Far above the 33 bytes of an id; anything larger is not one.
constexpr std::size_t kFileSizeLimit = 4096;

// The stored id: exactly 32 hexadecimal digits (a line feed after them allowed). Read at
// every start that meets a partial rollout: whatever lies at the name (a FIFO, a folder,
// a device) must neither hold the start up nor keep the install out for good.
QByteArray readStored(const QString &path, platform::RegularFileRead *how = nullptr)
{
    std::string content;
    const platform::RegularFileRead read =
        platform::readRegularFile(path.toUtf8().toStdString(), kFileSizeLimit, &content);
    if (how)
        *how = read;
    if (read != platform::RegularFileRead::Read)
        return {};
    const QByteArray text = QByteArray::fromStdString(content).trimmed();
    if (text.size() != 2 * kBytes)
        return {};
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return {};
    }
    return QByteArray::fromHex(text);
}

// Clears the name for a new id: what lies there holds none.
void removeUnreadable(const QString &path, platform::RegularFileRead how)
{
    const QFileInfo info(path);
    // A link goes, never what it points to.
    if (info.isDir() && !info.isSymLink() && how == platform::RegularFileRead::NotRegular)
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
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
    platform::RegularFileRead how = platform::RegularFileRead::Missing;
    if (readStored(path, &how).isEmpty() && how != platform::RegularFileRead::Missing)
        removeUnreadable(path, how); // unreadable content is no identity
    if (!QFile::rename(aside, path))
        QFile::remove(aside);
    return readStored(path);
}

QByteArray forThisUser()
{
    return obtain(AppPaths::appDataFolder());
}

} // namespace InstallId
