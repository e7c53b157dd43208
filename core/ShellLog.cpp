/*
 * Appends stamped lines to a log that is kept for the current day and in two files at most. Each
 * append first drops files from other days, then rotates a large one, then opens, writes and
 * closes, so no handle stays open between calls.
 */
#include "core/ShellLog.h"

#include "core/AppPaths.h"
#include "core/LogText.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr qint64 kRotateAbove = 1048576;

std::function<void()> &rotationHandler()
{
    static std::function<void()> handler;
    return handler;
}

// Goes by the local date of the last write; any day other than today counts, a later one included.
bool writtenBeforeToday(const QFileInfo &info, const QDate &today)
{
    return info.exists() && info.lastModified().date() != today;
}

} // namespace

QString shellLogPath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/shell.log");
}

QStringList shellLogFiles()
{
    const QString current = shellLogPath();
    const QString old = current + QStringLiteral(".old");
    QStringList files;
    // The older file comes first, so reading the list in order gives the lines in order. The
    // current file is listed even when it does not exist.
    if (QFileInfo::exists(old))
        files << old;
    files << current;
    return files;
}

void setShellLogRotationHandler(std::function<void()> handler)
{
    rotationHandler() = std::move(handler);
}

void appendShellLog(const QString &message)
{
    const QString current = shellLogPath();
    const QString old = current + QStringLiteral(".old");
    const QDate today = QDate::currentDate();

    if (writtenBeforeToday(QFileInfo(current), today))
        QFile::remove(current);
    if (writtenBeforeToday(QFileInfo(old), today))
        QFile::remove(old);

    // Looked up only after the removals above, because QFileInfo keeps what it has read.
    const QFileInfo currentInfo(current);
    // Opening a FIFO for writing waits for a reader; whatever is not a file takes no line.
    if (currentInfo.exists() && !currentInfo.isFile())
        return;
    // Checked before the write, so the file may pass the limit by one line before it is rotated.
    if (currentInfo.exists() && currentInfo.size() > kRotateAbove) {
        // QFile::rename does not replace an existing file, so the old one has to go first.
        QFile::remove(old);
        // The handler runs only after a successful rename, and before the new line is written.
        if (QFile::rename(current, old) && rotationHandler())
            rotationHandler()();
    }

    QFile file(current);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss.zzz"));
    file.write((QLatin1Char('[') + stamp + QStringLiteral("] ") + logLine(message) + QLatin1Char('\n')).toUtf8());
}
