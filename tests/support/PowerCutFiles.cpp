/*
 * Passes file operations on to the system while recording what has been flushed, so that a power
 * cut can be played at any chosen step. Operations on watched files go through proceed(), which
 * counts them and at the chosen count has losePower() rebuild the folders from the record.
 * flushFile() updates the recorded content and flushFolder() the recorded names. A rename or
 * removal changes neither, so a cut undoes it until its folder has been flushed.
 */
#include "tests/support/PowerCutFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

namespace {

QString fromSystem(const std::string &path)
{
    return QString::fromUtf8(path.data(), qsizetype(path.size()));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat() looks at a symbolic link itself, not at its target; 0 stands for a name that cannot be
// looked up.
ino_t inodeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

QStringList filesIn(const QString &folder)
{
    // QDir leaves out dot files unless asked for them, and a file left out here would survive the
    // cut.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

PowerCutFiles::PowerCutFiles(const QStringList &folders, int cutAt)
    : m_cutAt(cutAt)
{
    for (const QString &folder : folders) {
        const QString clean = QDir::cleanPath(folder);
        m_folders << clean;
        for (const QString &name : filesIn(clean))
            m_flushedContent[inodeOf(clean + QLatin1Char('/') + name)] = readAll(clean + QLatin1Char('/') + name);
        snapshotNames(clean);
    }
}

PowerCutFiles::~PowerCutFiles()
{
    // Handles that were never closed go straight to the system, uncounted.
    for (const auto &entry : m_open)
        platform::systemFileOperations().closeFile(entry.first);
}

bool PowerCutFiles::watched(const std::string &path) const
{
    // The folders are compared as text with an absolute path, so they have to be given as absolute
    // paths too.
    return m_folders.contains(QFileInfo(fromSystem(path)).absolutePath());
}

bool PowerCutFiles::proceed(const char *what, const std::string &path, unsigned long *error)
{
    if (m_lost) {
        *error = EIO;
        return false;
    }
    // Counted before the system is asked, so the operation the cut falls on is not carried out:
    // with a cut at 3, two operations take place and the third fails with EIO.
    ++m_count;
    m_trace << QStringLiteral("%1 %2").arg(QLatin1String(what), QFileInfo(fromSystem(path)).fileName());
    if (m_count != m_cutAt)
        return true;
    losePower();
    *error = EIO;
    return false;
}

void PowerCutFiles::snapshotNames(const QString &folder)
{
    std::map<QString, ino_t> &names = m_flushedNames[folder];
    names.clear();
    for (const QString &name : filesIn(folder))
        names[name] = inodeOf(folder + QLatin1Char('/') + name);
}

void PowerCutFiles::losePower()
{
    m_lost = true;
    for (const QString &folder : m_folders) {
        for (const QString &name : filesIn(folder))
            QFile::remove(folder + QLatin1Char('/') + name);
        // Names come back with the flushed content of the inode they stood for at the last folder
        // flush. If "new" is written, flushed and renamed over "save" without a folder flush,
        // "save" returns with its old content and "new" is gone.
        for (const auto &entry : m_flushedNames[folder]) {
            const auto content = m_flushedContent.find(entry.second);
            QFile file(folder + QLatin1Char('/') + entry.first);
            if (file.open(QIODevice::WriteOnly))
                file.write(content == m_flushedContent.end() ? QByteArray() : content->second);
        }
    }
}

platform::FileOperations::Handle PowerCutFiles::createFile(const std::string &path, unsigned long *error)
{
    if (!watched(path))
        return platform::systemFileOperations().createFile(path, error);
    if (!proceed("create", path, error))
        return kNoHandle;
    const Handle file = platform::systemFileOperations().createFile(path, error);
    if (file == kNoHandle)
        return file;
    struct stat info;
    ::fstat(int(file), &info);
    // A new file's data is not on the disk until it is flushed; a truncated one keeps
    // what was flushed of it.
    m_flushedContent.emplace(info.st_ino, QByteArray());
    // Only handles of watched files enter m_open; that is how writing, flushing and closing tell
    // them from others.
    m_open[file] = OpenFile{info.st_ino, fromSystem(path)};
    return file;
}

bool PowerCutFiles::writeFile(Handle file, const char *data, std::size_t size, unsigned long *error)
{
    const auto open = m_open.find(file);
    if (open == m_open.end())
        return platform::systemFileOperations().writeFile(file, data, size, error);
    return proceed("write", open->second.path.toStdString(), error)
           && platform::systemFileOperations().writeFile(file, data, size, error);
}

bool PowerCutFiles::flushFile(Handle file, unsigned long *error)
{
    const auto open = m_open.find(file);
    if (open == m_open.end())
        return platform::systemFileOperations().flushFile(file, error);
    if (!proceed("flush", open->second.path.toStdString(), error)
        || !platform::systemFileOperations().flushFile(file, error))
        return false;
    // Read through the descriptor: the name may already be another file's.
    m_flushedContent[open->second.inode] = readAll(QStringLiteral("/proc/self/fd/%1").arg(file));
    return true;
}

void PowerCutFiles::closeFile(Handle file)
{
    const auto open = m_open.find(file);
    if (open != m_open.end()) {
        unsigned long ignored = 0;
        // Counted so that a cut can fall on a close as well; the error is dropped because closing
        // reports none.
        proceed("close", open->second.path.toStdString(), &ignored);
        // The system may give the same number to the next file opened, which must not pass for
        // this one.
        m_open.erase(open);
    }
    // Closed whatever the power does, so that no descriptor outlives the test.
    platform::systemFileOperations().closeFile(file);
}

bool PowerCutFiles::renameFile(const std::string &from, const std::string &to, unsigned long *error)
{
    // A move into or out of a watched folder counts as well, since it changes that folder's names.
    if (!watched(from) && !watched(to))
        return platform::systemFileOperations().renameFile(from, to, error);
    return proceed("rename", to, error) && platform::systemFileOperations().renameFile(from, to, error);
}

bool PowerCutFiles::flushFolder(const std::string &folder)
{
    const QString clean = QDir::cleanPath(fromSystem(folder));
    if (!m_folders.contains(clean))
        return platform::systemFileOperations().flushFolder(folder);
    unsigned long ignored = 0;
    if (!proceed("flush-folder", folder, &ignored) || !platform::systemFileOperations().flushFolder(folder))
        return false;
    // Taken only after the flush has succeeded, so a failed one leaves the earlier names in force.
    snapshotNames(clean);
    return true;
}

bool PowerCutFiles::removeFile(const std::string &path)
{
    if (!watched(path))
        return platform::systemFileOperations().removeFile(path);
    unsigned long ignored = 0;
    return proceed("remove", path, &ignored) && platform::systemFileOperations().removeFile(path);
}
