#include "PackageExtraction.h"

#include "ArchiveTool.h"
#include "ManifestPath.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace PackageExtraction {

namespace {

// Runs the archive program to its end. True when it ran and exited with code 0; its
// standard output is kept when asked for.
bool runArchiveTool(const QStringList &arguments, int timeLimitMs, QString *errorText, QByteArray *output = nullptr)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : platform::archiveToolEnvironment())
        environment.insert(QString::fromStdWString(name), QString::fromStdWString(value));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdWString(platform::archiveToolProgram()), arguments);
    const bool ok = process.waitForFinished(timeLimitMs) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
    if (!ok) {
        *errorText = process.errorString();
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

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

// The archive's entries, refused as a whole when one of them is unsafe. The plain
// listing gives the names, the long one (same order, one line each) the entry types.
bool checkEntries(const QString &archive, int timeLimitMs, QString *errorText)
{
    QByteArray names;
    QByteArray details;
    if (!runArchiveTool({QStringLiteral("-tf"), archive}, timeLimitMs, errorText, &names)
        || !runArchiveTool({QStringLiteral("-tvf"), archive}, timeLimitMs, errorText, &details))
        return false;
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

// What the program left: nothing but plain files and folders.
bool checkUnpacked(const QString &stagingDir, QString *errorText)
{
    QDirIterator it(stagingDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isSymLink() || (!info.isFile() && !info.isDir())) {
            *errorText = QStringLiteral("unsafe archive entry: %1").arg(QDir(stagingDir).relativeFilePath(info.filePath()));
            return false;
        }
    }
    return true;
}

} // namespace

bool isSafeEntryName(const QString &name)
{
    QString path = name;
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return isSafeManifestPath(path);
}

bool extract(const QString &packageFile, const QString &stagingDir, QString *errorText, int timeLimitMs)
{
    QString ignored;
    if (!errorText)
        errorText = &ignored;
    const QString archive = QDir::toNativeSeparators(packageFile);
    if (!checkEntries(archive, timeLimitMs, errorText))
        return false;
    if (!runArchiveTool({QStringLiteral("-xf"), archive, QStringLiteral("-C"), QDir::toNativeSeparators(stagingDir)},
                        timeLimitMs, errorText))
        return false;
    return checkUnpacked(stagingDir, errorText);
}

QStringList stagedFiles(const QString &stagingDir)
{
    QStringList files;
    const QDir base(stagingDir);
    QDirIterator it(stagingDir, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(base.relativeFilePath(it.next()));
    return files;
}

} // namespace PackageExtraction
