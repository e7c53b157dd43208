#include "startup/InstalledVersionStore.h"

#include <QSettings>

InstalledVersionStore::InstalledVersionStore()
    : m_settings(std::make_unique<QSettings>(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Marrowick"),
        QSettings::NativeFormat))
{
}
