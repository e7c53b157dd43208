#include "update/InstallRecovery.h"

#include "core/AppPaths.h"
#include "core/LogText.h"
#include "platform/FileSystem.h"
#include "platform/InstallLock.h"
#include "platform/ProcessWatch.h"
#include "platform/UpdateFileNames.h"
#include "update/FileSha256.h"
#include "update/UpdateJournal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>

namespace InstallRecovery {

namespace {

// A record is a few dozen bytes; anything far larger is not one.
constexpr qint64 kResultSizeLimit = 64 * 1024;

// Folders of the updater copies under the temporary folder, and the file in each that
// names the process running from it.
constexpr char kCopyFolderPrefix[] = "velmora_recover-";
constexpr char kPidFileName[] = "updater.pid";
// A copy folder without a process that is older than this was left by a start killed
// before it started the updater.
constexpr qint64 kUnstartedCopyMs = 60000;

void journalRecovery(const QString &what)
{
    appendUpdateLog(QStringLiteral("[ota] recovery of an unfinished install: %1").arg(what));
}

void writePidFile(const QString &folder, qint64 pid)
{
    QFile file(folder + QLatin1Char('/') + QLatin1String(kPidFileName));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::number(pid) + '\n');
}

bool workFolderHeldByOther(const QString &appDir)
{
    const QString lockFile = workFolder(appDir) + QLatin1Char('/') + QLatin1String(platform::updateLockFileName());
    if (!QFileInfo::exists(lockFile))
        return false;
    platform::InstallLock lock;
    unsigned long error = 0;
    // Taken and let go at once (the lock file goes with it; an updater makes it anew).
    return lock.acquire(lockFile.toUtf8().toStdString(), &error) == platform::InstallLock::Result::HeldByOther;
}

// Starts the updater copy in recovery mode on the application folder.
void startUpdater(QProcess &process, const QString &copy, const QString &appDir, const QString &tempDir)
{
    // Not the copy's own folder, which goes once the updater has ended: a process's current
    // folder cannot be removed, and under Wine it stays held a moment past the exit that
    // the wait reports. Nor the application folder, whose contents the updater moves.
    process.setWorkingDirectory(tempDir);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(copy, {QLatin1String(platform::updaterRecoverOption()),
                         QDir::toNativeSeparators(QDir::cleanPath(appDir)),
                         QString::fromLatin1(platform::programFileName())});
}

} // namespace

QString workFolder(const QString &appDir)
{
    return QString::fromStdString(platform::updateWorkFolder(QDir::cleanPath(appDir).toStdString()));
}

bool hasUnfinishedInstall(const QString &appDir)
{
    // The plan is written before the journal: an updater stopped between the two leaves
    // the plan alone, which only a recovery removes.
    const QString work = workFolder(appDir) + QLatin1Char('/');
    return QFileInfo::exists(work + QLatin1String(platform::updateJournalFileName()))
           || QFileInfo::exists(work + QLatin1String(platform::updateBackupManifestFileName()));
}

bool installUnderWay(const QString &appDir)
{
    return workFolderHeldByOther(appDir);
}

Outcome recoverUnfinishedInstall(const QString &appDir, const QString &tempDir, int timeoutMs, int lockWaitMs)
{
    sweepRecoveryCopies(tempDir);
    if (!hasUnfinishedInstall(appDir))
        return Outcome::NothingToDo;

    // The updater moves files of the application folder, so it runs from a copy; a folder
    // of its own keeps it clear of the handoff's copy, which may still be running.
    const QString updater = QString::fromLatin1(platform::updaterFileName());
    QDir().mkpath(tempDir);
    QTemporaryDir copyDir(tempDir + QLatin1Char('/') + QLatin1String(kCopyFolderPrefix) + QStringLiteral("XXXXXX"));
    const QString copy = copyDir.filePath(updater);
    if (!copyDir.isValid() || !QFile::copy(appDir + QLatin1Char('/') + updater, copy)) {
        journalRecovery(QStringLiteral("no updater copy (%1 beside the program: %2)")
                            .arg(updater, QFileInfo::exists(appDir + QLatin1Char('/') + updater)
                                              ? QStringLiteral("present") : QStringLiteral("missing")));
        return Outcome::NotStarted;
    }

    // One look, without waiting: an updater at work holds the lock for as long as it runs.
    const bool heldByOther = workFolderHeldByOther(appDir);
    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer deadline(heldByOther ? qMin(lockWaitMs, timeoutMs) : timeoutMs);
    QProcess process;
    startUpdater(process, copy, appDir, tempDir);
    if (!process.waitForStarted(int(qMax<qint64>(deadline.remainingTime(), 0)))) {
        journalRecovery(QStringLiteral("updater did not start: %1").arg(process.errorString()));
        return Outcome::NotStarted;
    }
    // A start killed while it waits leaves the copy; the next start sweeps it once this
    // process has gone.
    writePidFile(copyDir.path(), process.processId());
    if (!process.waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1)))) {
        // Stopping it is one more cut-short install: its journal stays for the next start.
        // One that only waited for the lock has touched nothing.
        process.kill();
        process.waitForFinished(5000);
        if (heldByOther) {
            journalRecovery(QStringLiteral("work folder held by another updater, left to the next start (%1 ms)")
                                .arg(clock.elapsed()));
            return Outcome::Deferred;
        }
        journalRecovery(QStringLiteral("no end after %1 ms, stopped").arg(clock.elapsed()));
        return Outcome::TimedOut;
    }
    const bool whole = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    journalRecovery(QStringLiteral("updater %1 (%2 ms)")
                        .arg(process.exitStatus() == QProcess::NormalExit
                                 ? QStringLiteral("exit=%1").arg(process.exitCode())
                                 : QStringLiteral("crashed"))
                        .arg(clock.elapsed()));
    return whole ? Outcome::Recovered : Outcome::Failed;
}

int sweepRecoveryCopies(const QString &tempDir)
{
    const QFileInfoList folders = QDir(tempDir).entryInfoList(
        {QLatin1String(kCopyFolderPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    const QString updater = QString::fromLatin1(platform::updaterFileName());
    int removed = 0;
    for (const QFileInfo &folder : folders) {
        if (folder.isSymLink())
            continue;
        const QString copy = folder.filePath() + QLatin1Char('/') + updater;
        std::string text;
        const platform::RegularFileRead read = platform::readRegularFile(
            QString(folder.filePath() + QLatin1Char('/') + QLatin1String(kPidFileName)).toUtf8().toStdString(), 64,
            &text);
        bool number = false;
        const qint64 pid = QByteArray::fromStdString(text).trimmed().toLongLong(&number);
        if (read == platform::RegularFileRead::Read && number && pid > 0) {
            platform::ProcessWatch watch;
            std::string image;
            unsigned long error = 0;
            const platform::ProcessWatch::OpenResult open =
                watch.open(pid, copy.toUtf8().toStdString(), &image, &error);
            // Still at work, or not to be told: it stays.
            if (open == platform::ProcessWatch::OpenResult::Opened || open == platform::ProcessWatch::OpenResult::Failed)
                continue;
        } else if (read == platform::RegularFileRead::Missing
                   && folder.lastModified().msecsTo(QDateTime::currentDateTime()) < kUnstartedCopyMs) {
            // No process yet: another start may be copying into it right now.
            continue;
        }
        if (QDir(folder.filePath()).removeRecursively())
            ++removed;
    }
    if (removed > 0)
        journalRecovery(QStringLiteral("removed %1 updater copies left by earlier starts").arg(removed));
    return removed;
}

QString resultFilePath()
{
    return AppPaths::appDataFolder() + QLatin1Char('/') + QLatin1String(platform::updaterResultFileName());
}

void journalLastInstall(const QString &resultPath)
{
    std::string content;
    const platform::RegularFileRead read =
        platform::readRegularFile(resultPath.toUtf8().toStdString(), kResultSizeLimit, &content);
    if (read == platform::RegularFileRead::Missing || read == platform::RegularFileRead::Failed)
        return;
    const QFileInfo info(resultPath);
    const qint64 size = info.size();
    // Read once: a record that stayed would be journalled at every start. Whatever else
    // lies at the name is no record either.
    if (!info.isDir())
        QFile::remove(resultPath);
    const QByteArray text = read == platform::RegularFileRead::Read ? QByteArray::fromStdString(content) : QByteArray();
    if (read == platform::RegularFileRead::NotRegular) {
        appendUpdateLog(QStringLiteral("[ota] last install: outcome=unknown files=- reason=unreadable %1 (not a file)")
                            .arg(info.fileName()));
        return;
    }

    const QJsonObject record = QJsonDocument::fromJson(text).object();
    const QString outcome = record.value(QLatin1String("outcome")).toString();
    const QJsonValue files = record.value(QLatin1String("files"));
    const double count = files.toDouble(-1);
    const bool known = outcome == QLatin1String("ok") || outcome == QLatin1String("rolled-back")
                       || outcome == QLatin1String("refused");
    if (!known || !files.isDouble() || count < 0 || count != std::floor(count)) {
        appendUpdateLog(QStringLiteral("[ota] last install: outcome=unknown files=- reason=unreadable %1 (%2 bytes)")
                            .arg(QFileInfo(resultPath).fileName(), QString::number(size)));
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] last install: outcome=%1 files=%2 reason=%3")
                        .arg(outcome, QString::number(qint64(count)),
                             logText(record.value(QLatin1String("reason")).toString())));
}

bool runAtStartup()
{
    // Taken before the recovery: once it has moved files, the running program's own
    // path may no longer name the file it runs from.
    const QString program = QCoreApplication::applicationFilePath();
    const QString appDir = AppPaths::appFolder();
    const QString before = hasUnfinishedInstall(appDir) ? fileSha256Hex(program) : QString();
    const Outcome outcome = recoverUnfinishedInstall(appDir, AppPaths::tempFolder());
    journalLastInstall(resultFilePath());
    if (outcome != Outcome::Recovered || before.isEmpty())
        return false;
    // An install undone before the new version passed its health check puts the old
    // program back underneath the new one that is running now.
    const QString after = fileSha256Hex(program);
    if (after.isEmpty() || after == before)
        return false;
    appendUpdateLog(QStringLiteral("[ota] recovery put the previous program back: starting it in place of this one"));
    return true;
}

} // namespace InstallRecovery
