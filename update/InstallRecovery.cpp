#include "update/InstallRecovery.h"

#include "core/AppPaths.h"
#include "platform/UpdateFileNames.h"
#include "update/UpdateJournal.h"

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
// The reason is the updater's text; it stays on the one journal line.
constexpr int kReasonLimit = 400;

void journalRecovery(const QString &what)
{
    appendUpdateLog(QStringLiteral("[ota] recovery of an unfinished install: %1").arg(what));
}

QString oneLine(const QString &text)
{
    QString line = text.left(kReasonLimit);
    for (QChar &c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return line;
}

} // namespace

QString workFolder(const QString &appDir)
{
    return QString::fromStdString(platform::updateWorkFolder(QDir::cleanPath(appDir).toStdString()));
}

bool hasUnfinishedInstall(const QString &appDir)
{
    return QFileInfo::exists(workFolder(appDir) + QLatin1Char('/') + QLatin1String(platform::updateJournalFileName()));
}

Outcome recoverUnfinishedInstall(const QString &appDir, const QString &tempDir, int timeoutMs)
{
    if (!hasUnfinishedInstall(appDir))
        return Outcome::NothingToDo;

    // The updater moves files of the application folder, so it runs from a copy; a folder
    // of its own keeps it clear of the handoff's copy, which may still be running.
    const QString updater = QString::fromLatin1(platform::updaterFileName());
    QDir().mkpath(tempDir);
    QTemporaryDir copyDir(tempDir + QStringLiteral("/velmora_recover-XXXXXX"));
    const QString copy = copyDir.filePath(updater);
    if (!copyDir.isValid() || !QFile::copy(appDir + QLatin1Char('/') + updater, copy)) {
        journalRecovery(QStringLiteral("no updater copy (%1 beside the program: %2)")
                            .arg(updater, QFileInfo::exists(appDir + QLatin1Char('/') + updater)
                                              ? QStringLiteral("present") : QStringLiteral("missing")));
        return Outcome::NotStarted;
    }

    QElapsedTimer clock;
    clock.start();
    const QDeadlineTimer deadline(timeoutMs);
    QProcess process;
    process.setWorkingDirectory(copyDir.path());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(copy, {QLatin1String(platform::updaterRecoverOption()),
                         QDir::toNativeSeparators(QDir::cleanPath(appDir)),
                         QString::fromLatin1(platform::programFileName())});
    if (!process.waitForStarted(int(qMax<qint64>(deadline.remainingTime(), 0)))) {
        journalRecovery(QStringLiteral("updater did not start: %1").arg(process.errorString()));
        return Outcome::NotStarted;
    }
    if (!process.waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1)))) {
        // Stopping it is one more cut-short install: its journal stays for the next start.
        process.kill();
        process.waitForFinished(5000);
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

QString resultFilePath()
{
    return AppPaths::appDataFolder() + QLatin1Char('/') + QLatin1String(platform::updaterResultFileName());
}

void journalLastInstall(const QString &resultPath)
{
    QFile file(resultPath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    const QByteArray text = size <= kResultSizeLimit ? file.read(kResultSizeLimit) : QByteArray();
    file.close();
    // Read once: a record that stayed would be journalled at every start.
    QFile::remove(resultPath);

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
                             oneLine(record.value(QLatin1String("reason")).toString())));
}

void runAtStartup()
{
    recoverUnfinishedInstall(AppPaths::appFolder(), AppPaths::tempFolder());
    journalLastInstall(resultFilePath());
}

} // namespace InstallRecovery
