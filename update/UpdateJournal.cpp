#include "update/UpdateJournal.h"

#include "core/AppPaths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

QString updateLogPath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/update.log");
}

void appendUpdateLog(const QString &message)
{
    // Opening a FIFO for writing waits for a reader; whatever is not a file takes no line.
    const QFileInfo info(updateLogPath());
    if (info.exists() && !info.isFile())
        return;
    QFile file(updateLogPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("MM-dd HH:mm:ss.zzz"));
    file.write((QLatin1Char('[') + stamp + QStringLiteral("] ") + message + QLatin1Char('\n')).toUtf8());
}
