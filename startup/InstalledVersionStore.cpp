#include "startup/InstalledVersionStore.h"

#include "platform/FileSystem.h"
#include "platform/UpdateFileNames.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace {
const QString kValueName = QStringLiteral("DisplayVersion");
} // namespace

InstalledVersionStore::~InstalledVersionStore() = default;

QString InstalledVersionStore::displayVersion() const
{
    return m_settings->value(kValueName).toString();
}

void InstalledVersionStore::setDisplayVersion(const QString &version)
{
    m_settings->setValue(kValueName, version);
    m_settings->sync();
}

QString InstalledVersionStore::location() const
{
    return m_settings->fileName();
}

// The same file the self-update requires among the staged files.
QString InstalledVersionStore::programFileName()
{
    return QString::fromLatin1(platform::programFileName());
}

void recordInstalledVersion(const QString &appFolder)
{
    // Read before the window exists: only a regular file, without waiting on anything else.
    std::string content;
    if (platform::readRegularFile(QString(appFolder + QStringLiteral("/installer.json")).toUtf8().toStdString(),
                                  64 * 1024, &content)
        != platform::RegularFileRead::Read)
        return;
    // An unreadable document is an empty object; a non-string version is empty.
    const QString version = QJsonDocument::fromJson(QByteArray::fromStdString(content))
                                .object()
                                .value(QLatin1String("version"))
                                .toString();
    if (version.isEmpty()
        || !QFileInfo::exists(appFolder + QLatin1Char('/') + InstalledVersionStore::programFileName()))
        return;

    InstalledVersionStore store;
    if (store.displayVersion() != version)
        store.setDisplayVersion(version);
}
