/*
 * Binds the store to the current user's uninstall key; NativeFormat makes QSettings read the path
 * as a registry key.
 */
#include "startup/InstalledVersionStore.h"

#include "platform/UpdateFileNames.h"

#include <QSettings>

InstalledVersionStore::InstalledVersionStore()
    : m_settings(std::make_unique<QSettings>(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\")
            + QLatin1String(platform::uninstallEntryName()),
        QSettings::NativeFormat))
{
}
