#include "update/UpdateState.h"

#include "core/AppPaths.h"
#include "platform/FileSystem.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kStateSizeLimit = 64 * 1024;

// The stored record, or an empty object when the file is missing or not a JSON object.
QJsonObject readState()
{
    // Read at every start: whatever lies at the name must not hold the start up.
    std::string content;
    if (platform::readRegularFile(updateStatePath().toUtf8().toStdString(), kStateSizeLimit, &content)
        != platform::RegularFileRead::Read)
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(content)).object();
}

// Replaces the file with `state`. Written beside and flushed, then put in place in one
// step: a crash or a power cut at any moment leaves the previous record or the new one,
// never an empty or half one. The temporary name is this process's own, so that two
// clients never share one.
void writeState(const QJsonObject &state)
{
    const QString path = updateStatePath();
    QDir().mkpath(QFileInfo(path).path());
    const QString temporary =
        path + QStringLiteral(".tmp-%1").arg(QString::number(QCoreApplication::applicationPid()));
    platform::saveFileReplacing(path.toUtf8().toStdString(), temporary.toUtf8().toStdString(),
                                QJsonDocument(state).toJson(QJsonDocument::Indented).toStdString());
}

const QLatin1String kSerial("serial");
const QLatin1String kDeferredUntil("deferredUntil");
const QLatin1String kDeferredBy("deferredBy");
const QLatin1String kBackoffFailures("backoffFailures");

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
    QJsonObject state = readState();
    const qint64 previous = countFor(state, version);
    state.insert(QStringLiteral("version"), version);
    state.insert(QStringLiteral("failCount"), previous + 1);
    state.insert(QStringLiteral("lastAttempt"), QDateTime::currentMSecsSinceEpoch());
    state.insert(QStringLiteral("stage"), stage);
    state.insert(QStringLiteral("reason"), reason);
    writeState(state);
}

qint64 acceptedSerial()
{
    const QJsonValue serial = readState().value(kSerial);
    return serial.isDouble() ? qMax<qint64>(serial.toInteger(-1), -1) : -1;
}

void storeAcceptedSerial(qint64 serial)
{
    QJsonObject state = readState();
    state.insert(kSerial, serial);
    writeState(state);
}

UpdateDeferral storedDeferral()
{
    const QJsonObject state = readState();
    return UpdateDeferral(state.value(kDeferredUntil).toInteger(0),
                          UpdateDeferral::causeFromName(state.value(kDeferredBy).toString()),
                          int(qBound(qint64(0), state.value(kBackoffFailures).toInteger(0), qint64(1000))));
}

void storeDeferral(const UpdateDeferral &deferral)
{
    QJsonObject state = readState();
    if (deferral.isNone()) {
        if (!state.contains(kDeferredUntil) && !state.contains(kDeferredBy) && !state.contains(kBackoffFailures))
            return;
        state.remove(kDeferredUntil);
        state.remove(kDeferredBy);
        state.remove(kBackoffFailures);
    } else {
        state.insert(kDeferredUntil, deferral.untilMs());
        state.insert(kDeferredBy, UpdateDeferral::causeName(deferral.cause()));
        state.insert(kBackoffFailures, deferral.failures());
    }
    writeState(state);
}
