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

QString LayoutRunner::writeOut(const QString &resource)
{
    const QString target = AppPaths::appDataFolder() + QStringLiteral("/prep/") + QFileInfo(resource).fileName();
    QDir().mkpath(QFileInfo(target).absolutePath());
    QFile in(resource);
    // Put in place whole: a program cut short by a crash would run as it is next time.
    QSaveFile out(target);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        appendShellLog(QStringLiteral("[prep] script extract failed"));
        return {};
    }
    out.write(in.readAll());
    out.commit();
    return target;
}
