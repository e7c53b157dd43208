#include "update/UpdateState.h"

#include "core/AppPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// The stored record, or an empty object when the file is missing or not a JSON object.
QJsonObject readState()
{
    QFile file(updateStatePath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

qint64 countFor(const QJsonObject &state, const QString &version)
{
    if (state.value(QLatin1String("version")).toString() != version)
        return 0;
    return state.value(QLatin1String("failCount")).toInteger(0);
}

} // namespace

QString updateStatePath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/ota_state.json");
}

bool isBlocked(const QString &version)
{
    return countFor(readState(), version) > 0;
}

void writeUpdateRecord(const QString &version, const QString &stage, const QString &reason)
{
    const qint64 previous = countFor(readState(), version);
    const QJsonObject record{
        {QStringLiteral("version"), version},
        {QStringLiteral("failCount"), previous + 1},
        {QStringLiteral("lastAttempt"), QDateTime::currentMSecsSinceEpoch()},
        {QStringLiteral("stage"), stage},
        {QStringLiteral("reason"), reason},
    };
    const QString path = updateStatePath();
    QDir().mkpath(QFileInfo(path).path());
    // Written beside and flushed, then put in place in one step: a crash mid-write
    // leaves the previous record, never an empty or half one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(record).toJson(QJsonDocument::Indented));
    file.commit();
}
