/*
 * Keeps the update's memory between starts in one JSON file: the last failure, the install
 * failures of a version, an install not yet settled, the accepted serial and the deferral. Each
 * setter reads the whole record, changes its own members and writes everything back, so the
 * others' members survive. Nothing is cached, and each getter reads the file anew. A missing or
 * unreadable file counts as an empty record, and the next write starts a fresh one.
 */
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
    // Any other outcome, an oversized file included, reads as no record: no failures, no serial,
    // no deferral.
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
    // The folder may not exist yet on a first start, and the temporary file needs it too.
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

// Both hold the same version, count and serial object: the first tallies failed installs, the
// second is the single handoff whose outcome is still open.
const QLatin1String kInstallFailures("installFailures");
const QLatin1String kPendingInstall("pendingInstall");

// Only one version's count is kept: after three failures of 1.4, asking for 1.5 gives 0.
qint64 countFor(const QJsonObject &state, const QString &version)
{
    if (state.value(QLatin1String("version")).toString() != version)
        return 0;
    return state.value(QLatin1String("failCount")).toInteger(0);
}

VersionAttempt attemptFrom(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    VersionAttempt attempt;
    attempt.version = object.value(QLatin1String("version")).toString();
    // Bounded before the narrowing to int, so a damaged or edited file cannot overflow it or give
    // a negative count.
    attempt.count = int(qBound(qint64(0), object.value(QLatin1String("count")).toInteger(0), qint64(1000)));
    const QJsonValue serial = object.value(QLatin1String("serial"));
    // -1 stands for no serial; it lies below 0, the lowest a manifest can carry.
    attempt.serial = serial.isDouble() ? qMax<qint64>(serial.toInteger(-1), -1) : -1;
    // A count without a version belongs to nothing and must not match an empty version later.
    if (attempt.version.isEmpty())
        attempt.count = 0;
    return attempt;
}

QJsonObject attemptObject(const QString &version, int count, qint64 serial)
{
    return QJsonObject{{QLatin1String("version"), version},
                       {QLatin1String("count"), count},
                       {QLatin1String("serial"), serial}};
}

} // namespace

QString updateStatePath()
{
    return AppPaths::appDataFolder() + QStringLiteral("/ota_state.json");
}

bool isBlocked(const QString &version, qint64 serial)
{
    const VersionAttempt failures = attemptFrom(readState().value(kInstallFailures));
    // The block ends with a higher serial: failures recorded under serial 7 block the version at 7
    // and below, while a manifest with serial 8 lets it be tried again.
    return failures.version == version && failures.count >= kInstallFailuresToSkip && serial <= failures.serial;
}

// failCount rises with every record written for the version, whatever the kind. isBlocked does not
// read it; skipping rests on installFailures alone.
void writeUpdateRecord(const QString &version, const QString &stage, const QString &reason, const QString &kind)
{
    QJsonObject state = readState();
    // Has to be read before the version is overwritten, or the old version's count would pass to
    // the new one.
    const qint64 previous = countFor(state, version);
    state.insert(QStringLiteral("version"), version);
    state.insert(QStringLiteral("failCount"), previous + 1);
    state.insert(QStringLiteral("lastAttempt"), QDateTime::currentMSecsSinceEpoch());
    state.insert(QStringLiteral("stage"), stage);
    state.insert(QStringLiteral("reason"), reason);
    // Without the removal, the kind of an earlier failure would stay beside the new reason.
    if (kind.isEmpty())
        state.remove(QLatin1String("kind"));
    else
        state.insert(QStringLiteral("kind"), kind);
    writeState(state);
}

VersionAttempt storedInstallFailures()
{
    return attemptFrom(readState().value(kInstallFailures));
}

int addInstallFailure(const QString &version, qint64 serial)
{
    QJsonObject state = readState();
    const VersionAttempt previous = attemptFrom(state.value(kInstallFailures));
    // Another version starts over at 1, but a new serial does not: a count of 2 under serial 7
    // becomes 3 under serial 8, and the stored serial moves to 8.
    const int count = (previous.version == version ? previous.count : 0) + 1;
    state.insert(kInstallFailures, attemptObject(version, count, serial));
    writeState(state);
    return count;
}

void clearInstallFailures()
{
    QJsonObject state = readState();
    // Nothing to clear means no write, so a start without failures leaves the file untouched.
    if (!state.contains(kInstallFailures))
        return;
    state.remove(kInstallFailures);
    writeState(state);
}

void storePendingInstall(const QString &version, qint64 serial)
{
    QJsonObject state = readState();
    // Replaces any earlier pending install; the count is a fixed 1 and no tally.
    state.insert(kPendingInstall, attemptObject(version, 1, serial));
    writeState(state);
}

VersionAttempt takePendingInstall()
{
    QJsonObject state = readState();
    if (!state.contains(kPendingInstall))
        return {};
    const VersionAttempt pending = attemptFrom(state.value(kPendingInstall));
    // Removed before it is handed back, so one handoff is settled once; the next call finds
    // nothing and returns an empty attempt.
    state.remove(kPendingInstall);
    writeState(state);
    return pending;
}

qint64 acceptedSerial()
{
    const QJsonValue serial = readState().value(kSerial);
    return serial.isDouble() ? qMax<qint64>(serial.toInteger(-1), -1) : -1;
}

void storeAcceptedSerial(qint64 serial)
{
    QJsonObject state = readState();
    // Stored without comparing it to the old one, so a caller that wants the highest serial kept
    // must compare first.
    state.insert(kSerial, serial);
    writeState(state);
}

UpdateDeferral storedDeferral()
{
    const QJsonObject state = readState();
    // Only restores what was stored; whether it still holds is for holdsAt to say, which needs the
    // current time.
    return UpdateDeferral(state.value(kDeferredUntil).toInteger(0),
                          UpdateDeferral::causeFromName(state.value(kDeferredBy).toString()),
                          int(qBound(qint64(0), state.value(kBackoffFailures).toInteger(0), qint64(1000))));
}

void storeDeferral(const UpdateDeferral &deferral)
{
    QJsonObject state = readState();
    // A deferral with failures but no cause is not none: it is stored, so the streak goes on
    // lengthening the back-off.
    if (deferral.isNone()) {
        if (!state.contains(kDeferredUntil) && !state.contains(kDeferredBy) && !state.contains(kBackoffFailures))
            return;
        state.remove(kDeferredUntil);
        state.remove(kDeferredBy);
        state.remove(kBackoffFailures);
    } else {
        // The three members are written together, so a time never stands beside the cause or
        // streak of an earlier deferral.
        state.insert(kDeferredUntil, deferral.untilMs());
        state.insert(kDeferredBy, UpdateDeferral::causeName(deferral.cause()));
        state.insert(kBackoffFailures, deferral.failures());
    }
    writeState(state);
}
