/*
 * Moves file contents to and from the page in base64 chunks, with one table entry per job. A
 * picked file becomes an open job whose chunks can be read in any order; a save job is begun,
 * appended to in sequence, then finished or cleaned up. beginSave creates the temporary file,
 * propFinishSave renames it to the target name and drops the job, and discard removes what an
 * abandoned save left. Reads and saves look jobs up by id and kind together, so an open job's id
 * cannot be written to.
 */
#include "PropJobs.h"

#include "ChunkBase64.h"
#include "JobId.h"
#include "PropJob.h"
#include "ShellLog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include <limits>
#include <vector>

namespace {

// The last component of a name the page sends, whichever separator it uses, so that
// a save always stays in its folder. "." and ".." name no file.
QString saveName(const QString &fileName)
{
    // With no separator both searches give -1, so mid(0) keeps the whole name; "a/b\c.docx" gives
    // cut 3 and "c.docx". A name ending in a separator comes out empty, which callers refuse.
    const qsizetype cut = qMax(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
    const QString name = QFileInfo(fileName.mid(cut + 1)).fileName();
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    return name;
}

// A drive root already ends in a slash: "C:/" gives "C:/a.docx", while "D:/docs" gives
// "D:/docs/a.docx".
QString inFolder(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}


// Closes before removing, since Windows does not delete a file that is still open. Open jobs are
// left alone: their path is the user's own file.
void discard(PropJob &job)
{
    if (job.kind != PropJob::Save)
        return;
    job.file.close();
    if (!job.tempPath.isEmpty())
        QFile::remove(job.tempPath);
}

} // namespace

PropJobs::PropJobs(QObject *parent)
    : QObject(parent)
{
}

PropJobs::~PropJobs()
{
    cleanupAll();
}

void PropJobs::setDialogParent(QWidget *parent)
{
    m_dialogParent = parent;
}

QString PropJobs::propPickOpen()
{
    // The dialog runs its own event loop, in which the page may close the window.
    const QPointer<PropJobs> self(this);
    const QString chosen = QFileDialog::getOpenFileName(
        m_dialogParent.data(), QStringLiteral("选择文件"), QString(),
        QStringLiteral("所有文件 (*.*);;文档 (*.docx *.docm *.xlsx *.xlsm *.pdf)"));
    // self is tested first: if this object died during the dialog, no member may be touched.
    if (!self || chosen.isEmpty())
        return {};

    const QFileInfo info(chosen);
    auto job = std::make_unique<PropJob>();
    job->kind = PropJob::Open;
    job->path = info.absoluteFilePath();
    job->size = info.size();
    appendShellLog(QStringLiteral("[prop] pick %1 (%2 B)").arg(job->path, QString::number(job->size)));

    const QString id = unusedJobId();
    // Built while job still owns the record; after the move into the table below, job is null.
    const QString answer = id + QLatin1Char('|') + info.fileName() + QLatin1Char('|') + QString::number(job->size);
    m_jobs.emplace(id, std::move(job));
    return answer;
}

int PropJobs::propChunkCount(const QString &jobId, int chunkSize) const
{
    const PropJob *job = findJob(jobId, PropJob::Open);
    if (!job || chunkSize < 1)
        return 0;
    // Rounds up so a partial last chunk counts: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. The
    // size is the one taken at the pick, and an empty file gives 0.
    const qint64 count = (job->size + chunkSize - 1) / chunkSize;
    // More chunks than an index can address: the page must pick larger chunks.
    return count > std::numeric_limits<int>::max() ? 0 : int(count);
}

QString PropJobs::propReadChunk(const QString &jobId, int index, int chunkSize) const
{
    const PropJob *job = findJob(jobId, PropJob::Open);
    if (!job || chunkSize < 1 || index < 0)
        return {};

    // Opened anew for every chunk, so the page always reads what is on disk now.
    QFile file(job->path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Widened before multiplying: index 3000 with chunks of 1000000 bytes is past the int range.
    // For a 10-byte file in chunks of 4, index 2 starts at 8 and reads 2 bytes; index 3 starts at
    // 12 and reads nothing.
    const qint64 offset = qint64(index) * chunkSize;
    const qint64 left = file.size() - offset;
    if (left <= 0 || !file.seek(offset))
        return {};
    // Never more than the file still holds, however large the chunk size asked for.
    return encodeChunkBase64(file.read(qMin<qint64>(chunkSize, left)));
}

// The open job only supplies the folder, so the page never names one. Saving under the picked
// file's own name replaces that file.
QString PropJobs::propBeginSave(const QString &openJobId, const QString &fileName)
{
    const PropJob *anchor = findJob(openJobId, PropJob::Open);
    if (!anchor)
        return {};
    const QString name = saveName(fileName);
    if (name.isEmpty())
        return {};
    return beginSave(QFileInfo(anchor->path).absolutePath(), name, false);
}

QString PropJobs::propBeginSaveToDesktop(const QString &fileName)
{
    const QString name = saveName(fileName);
    if (name.isEmpty())
        return {};
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        return {};
    // The result is not needed here: if the folder cannot be made, opening the temporary file in
    // beginSave fails.
    QDir().mkpath(folder);
    return beginSave(folder, name, true);
}

// Chunks carry no index and are written in the order of the calls. Once propFinishSave has closed
// the file, even without success, further chunks are refused.
bool PropJobs::propAppendSave(const QString &saveJobId, const QString &chunkBase64)
{
    PropJob *job = findJob(saveJobId, PropJob::Save);
    if (!job || !job->file.isOpen())
        return false;
    const QByteArray bytes = decodeChunkBase64(chunkBase64);
    return job->file.write(bytes) == bytes.size();
}

QString PropJobs::propFinishSave(const QString &saveJobId)
{
    PropJob *job = findJob(saveJobId, PropJob::Save);
    if (!job)
        return {};
    // Windows does not rename a file that is still open.
    job->file.close();

    // Renames never overwrite, so an existing target is first moved aside. A
    // folder, or a link whose file is gone, still occupies the name.
    QString backup;
    const QFileInfo target(job->path);
    if (target.exists() || target.isSymLink()) {
        backup = job->tempPath + QStringLiteral(".bak");
        // The folder test comes first so that a folder is never moved aside. On this return the
        // temporary file and the job remain, so the page can finish again or clean up.
        if (target.isDir() || !QFile::rename(job->path, backup)) {
            appendShellLog(QStringLiteral("[prop] target busy, save aborted: %1").arg(job->path));
            return {};
        }
    }

    if (QFile::rename(job->tempPath, job->path)) {
        if (!backup.isEmpty())
            QFile::remove(backup);
        // Copied out because erasing the job destroys the path it holds.
        const QString saved = job->path;
        appendShellLog(QStringLiteral("[prop] saved %1").arg(saved));
        m_jobs.erase(saveJobId);
        return saved;
    }

    // Puts the previous target back under its name, so a failed save leaves the old content in
    // place.
    if (!backup.isEmpty())
        QFile::rename(backup, job->path);
    appendShellLog(QStringLiteral("[prop] save rename failed: %1 -> %2").arg(job->tempPath, job->path));
    return {};
}

void PropJobs::propCleanup(const QString &jobId)
{
    const auto it = m_jobs.find(jobId);
    if (it == m_jobs.end())
        return;
    // Taken out of the table before the entry is erased; the record is freed when this function
    // returns.
    const std::unique_ptr<PropJob> job = std::move(it->second);
    m_jobs.erase(it);
    discard(*job);
}

void PropJobs::cleanupAll()
{
    // The ids are copied first because propCleanup erases from the map, which would invalidate the
    // iterator of a loop over it.
    std::vector<QString> ids;
    ids.reserve(m_jobs.size());
    for (const auto &entry : m_jobs)
        ids.push_back(entry.first);
    for (const QString &id : ids)
        propCleanup(id);
}

// The pointer stays owned by the table and is valid only until that job is erased.
PropJob *PropJobs::findJob(const QString &jobId, int kind) const
{
    const auto it = m_jobs.find(jobId);
    if (it == m_jobs.end() || it->second->kind != kind)
        return nullptr;
    return it->second.get();
}

QString PropJobs::beginSave(const QString &folder, const QString &name, bool toDesktop)
{
    const QString id = unusedJobId();
    auto job = std::make_unique<PropJob>();
    job->kind = PropJob::Save;
    job->path = inFolder(folder, name);
    // Beside the target, so the final rename stays within one folder. For "a.docx" and id 7f the
    // name is ".a.docx.vavo-7f"; the id keeps two saves of one name apart.
    job->tempPath = inFolder(folder, QLatin1Char('.') + name + QStringLiteral(".vavo-") + id);
    job->file.setFileName(job->tempPath);
    // Unbuffered, so that a short write shows in the chunk that caused it.
    if (!job->file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        appendShellLog((toDesktop ? QStringLiteral("[prop] desktop save begin failed: %1")
                                  : QStringLiteral("[prop] save begin failed: %1"))
                           .arg(job->tempPath));
        return {};
    }
    if (toDesktop)
        appendShellLog(QStringLiteral("[prop] save to desktop: %1").arg(job->path));
    // Entered only once the file is open, so a failed begin leaves no job behind.
    m_jobs.emplace(id, std::move(job));
    return id;
}

QString PropJobs::unusedJobId() const
{
    QString id = newJobId();
    while (m_jobs.count(id))
        id = newJobId();
    return id;
}
