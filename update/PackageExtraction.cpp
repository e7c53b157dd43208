#include "update/PackageExtraction.h"

#include "update/ManifestPath.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace PackageExtraction {

namespace {

QStringList outputLines(const QByteArray &output)
{
    QStringList lines = QString::fromLocal8Bit(output).split(QLatin1Char('\n'));
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

bool isSafeEntryName(const QString &name)
{
    QString path = name;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return isSafeManifestPath(path);
}

bool checkListing(const QByteArray &names, const QByteArray &details, QString *errorText)
{
    const QStringList nameLines = outputLines(names);
    const QStringList detailLines = outputLines(details);
    if (nameLines.size() != detailLines.size()) {
        *errorText = QStringLiteral("archive listing is inconsistent");
        return false;
    }
    for (int i = 0; i < nameLines.size(); ++i) {
        // "-" is a regular file and "d" a folder; links, devices and pipes are refused.
        const QChar type = detailLines.at(i).isEmpty() ? QChar() : detailLines.at(i).front();
        if ((type != QLatin1Char('-') && type != QLatin1Char('d')) || !isSafeEntryName(nameLines.at(i))) {
            *errorText = QStringLiteral("unsafe archive entry: %1").arg(nameLines.at(i));
            return false;
        }
    }
    return true;
}

bool checkUnpacked(const QString &stagingDir, QString *errorText)
{
    QDirIterator it(stagingDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // On Windows QFileInfo takes a plain file named "*.lnk" for a shortcut to follow
        // (isSymLink() true, isFile() false); in the file system it is a plain file.
        if (info.isSymbolicLink() || info.isJunction() || (!info.isFile() && !info.isDir() && !info.isShortcut())) {
            *errorText = QStringLiteral("unsafe archive entry: %1").arg(QDir(stagingDir).relativeFilePath(info.filePath()));
            return false;
        }
    }
    return true;
}

QStringList stagedFiles(const QString &stagingDir)
{
    QStringList files;
    const QDir base(stagingDir);
    // Chosen by hand: QDir::Files and QDir::NoSymLinks leave out plain "*.lnk" files on
    // Windows, which QFileInfo takes for shortcuts (see checkUnpacked).
    QDirIterator it(stagingDir, QDir::Files | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (!info.isSymbolicLink() && (info.isFile() || info.isShortcut()))
            files.append(base.relativeFilePath(info.filePath()));
    }
    return files;
}

} // namespace PackageExtraction
