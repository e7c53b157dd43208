#include "startup/InstalledVersionStore.h"

#include "platform/UpdateFileNames.h"

#include <QSettings>
#include <QStandardPaths>

// No registry here: the same entry as an INI file of the user's, never beside the program.
InstalledVersionStore::InstalledVersionStore()
    : m_settings(std::make_unique<QSettings>(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Halvenor/Uninstall/") + QLatin1String(platform::uninstallEntryName())
            + QStringLiteral(".ini"),
        QSettings::IniFormat))
{
}
