#pragma once

#include <QString>

// The per-user and per-installation folders everything else is placed in.
// None of them is created here.
namespace AppPaths {

// Folder of the running executable: installer.json, files/web-ui-url.txt, the updater.
QString appFolder();
// Writable AppDataLocation: logs, web storage, update state, the layout script copy.
QString appDataFolder();
// Writable CacheLocation: the web cache.
QString cacheFolder();
// TempLocation: layout job folders, the full package, the updater copy.
QString tempFolder();

} // namespace AppPaths
