/*
 * Asks Qt for each folder anew on every call. The application object must exist first, and its
 * names shape the data and cache paths.
 */
#include "core/AppPaths.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace AppPaths {

QString appFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString appDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString cacheFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

QString tempFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}

} // namespace AppPaths
