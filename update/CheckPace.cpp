/*
 * Keeps a single number, the milliseconds of a check, as text in the application data folder,
 * where a later start reads it back.
 */
#include "update/CheckPace.h"

#include "core/AppPaths.h"
#include "platform/FileSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

QString pacePath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/ota_check_time.txt");
}

} // namespace

namespace CheckPace {

// A file that cannot be read or holds no number counts as not slow, and so does a time equal to
// the limit.
bool lastCheckWasSlow(int slowMs)
{
    std::string content;
    if (platform::readRegularFile(QFile::encodeName(pacePath()).toStdString(), 64, &content)
        != platform::RegularFileRead::Read)
        return false;
    bool ok = false;
    const qint64 elapsedMs = QByteArray::fromStdString(content).trimmed().toLongLong(&ok);
    return ok && elapsedMs > slowMs;
}

void storeCheckTime(qint64 elapsedMs)
{
    const QString path = pacePath();
    QDir().mkpath(AppPaths::appDataFolder());
    // The process id keeps two running instances from writing the same temporary file.
    const QString temporary = path + QStringLiteral(".tmp-%1").arg(QCoreApplication::applicationPid());
    platform::saveFileReplacing(QFile::encodeName(path).toStdString(), QFile::encodeName(temporary).toStdString(),
                                std::to_string(elapsedMs) + "\n");
}

} // namespace CheckPace
