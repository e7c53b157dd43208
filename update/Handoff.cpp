/*
 * Saves the staged paths to a list file and builds the argument list that names it; both functions
 * must get the same listPath.
 */
#include "update/Handoff.h"

#include <QDir>
#include <QFile>

namespace Handoff {

bool writeDeltaList(const QString &listPath, const QStringList &paths)
{
    QFile file(listPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    // With no paths the file is left empty, already truncated by the open.
    for (const QString &path : paths)
        file.write((path + QLatin1Char('\n')).toUtf8());
    file.close();
    return true;
}

QStringList updaterArguments(qint64 processId, const QString &stagingDir, const QString &appDir,
                             const QString &programName, const QString &listPath)
{
    // On Windows C:/app becomes C:\app; programName passes unchanged.
    return {QString::number(processId), QDir::toNativeSeparators(stagingDir), QDir::toNativeSeparators(appDir),
            programName, QDir::toNativeSeparators(listPath)};
}

} // namespace Handoff
