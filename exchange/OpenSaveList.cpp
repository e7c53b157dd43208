#include "exchange/OpenSaveList.h"

#include "core/AppPaths.h"
#include "core/JobId.h"
#include "core/LogText.h"
#include "core/ShellLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

const QLatin1String kListSuffix(".list");
const QLatin1String kLockSuffix(".lock");

QString inListFolder(const QString &name)
{
    return OpenSaveList::folder() + QLatin1Char('/') + name;
}

} // namespace

OpenSaveList::OpenSaveList()
    : m_token(newJobId())
{
}

OpenSaveList::~OpenSaveList()
{
    if (!m_lock)
        return;
    // Every save has ended by now; a list left with entries would be swept later.
    if (m_paths.isEmpty())
        QFile::remove(inListFolder(m_token + kListSuffix));
    m_lock->unlock();
}

QString OpenSaveList::folder()
{
    return AppPaths::appDataFolder() + QStringLiteral("/open_saves");
}

bool OpenSaveList::isTemporaryName(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^\\..+\\.vavo-[0-9a-f]{16}$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    return pattern.match(fileName).hasMatch();
}

bool OpenSaveList::add(const QString &tempPath)
{
    if (!m_lock) {
        if (!QDir().mkpath(folder()))
            return false;
        auto lock = std::make_unique<QLockFile>(inListFolder(m_token + kLockSuffix));
        // Held for the life of the client: only a dead owner makes it stale.
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0))
            return false;
        m_lock = std::move(lock);
    }
    m_paths << tempPath;
    return write();
}

void OpenSaveList::remove(const QString &tempPath)
{
    if (m_paths.removeAll(tempPath) > 0)
        write();
}

bool OpenSaveList::write() const
{
    QSaveFile list(inListFolder(m_token + kListSuffix));
    if (!list.open(QIODevice::WriteOnly))
        return false;
    for (const QString &path : m_paths)
        list.write(path.toUtf8() + '\n');
    return list.commit();
}

int OpenSaveList::sweepLeftovers() const
{
    int removed = 0;
    const QStringList lists = QDir(folder()).entryList({QLatin1Char('*') + kListSuffix}, QDir::Files | QDir::Hidden);
    for (const QString &listName : lists) {
        const QString token = listName.chopped(kListSuffix.size());
        if (token == m_token)
            continue;
        QLockFile owner(inListFolder(token + kLockSuffix));
        owner.setStaleLockTime(0);
        // Still held: that client runs and its saves are its own.
        if (!owner.tryLock(0))
            continue;
        QFile list(inListFolder(listName));
        if (list.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : list.readAll().split('\n')) {
                const QFileInfo entry(QString::fromUtf8(line));
                // Only what a save names its temporary file, and only a plain file:
                // the list must not become a way to delete anything else.
                if (line.isEmpty() || !isTemporaryName(entry.fileName()) || entry.isSymLink() || !entry.isFile())
                    continue;
                if (QFile::remove(entry.filePath())) {
                    appendShellLog(QStringLiteral("[prop] removed leftover save: %1").arg(logText(entry.filePath())));
                    ++removed;
                }
            }
            list.close();
        }
        QFile::remove(list.fileName());
        owner.unlock();
    }
    return removed;
}
