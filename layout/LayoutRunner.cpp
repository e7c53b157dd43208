#include "layout/LayoutRunner.h"

#include "core/AppPaths.h"
#include "core/ShellLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool LayoutRunner::triesAgain(const QString &, int, int) const
{
    return false;
}

void LayoutRunner::lastRunEnded(const QString &, int) const
{
}

LayoutError LayoutRunner::commandFailure(QString *detail) const
{
    detail->clear();
    return LayoutError::ProgramUnavailable;
}

QString LayoutRunner::writeOut(const QString &resource)
{
    const QString target = AppPaths::appDataFolder() + QStringLiteral("/prep/") + QFileInfo(resource).fileName();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile in(resource);
    if (!in.open(QIODevice::ReadOnly)) {
        appendShellLog(QStringLiteral("[prep] script extract failed"));
        return {};
    }
    const QByteArray bytes = in.readAll();
    // A copy that holds these bytes already stays: every job would otherwise wait for
    // a write forced to the disk.
    QFile existing(target);
    if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
        return target;
    existing.close();
    // Put in place whole: a program cut short by a crash would run as it is next time.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        appendShellLog(QStringLiteral("[prep] script extract failed"));
        return {};
    }
    return target;
}
