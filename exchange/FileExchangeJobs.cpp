#include "exchange/FileExchangeJobs.h"

#include "core/ChunkBase64.h"
#include "core/FileChunks.h"
#include "core/JobId.h"
#include "core/LogText.h"
#include "core/PathComponent.h"
#include "core/ShellLog.h"
#include "exchange/FileExchangeJob.h"
#include "exchange/FilePicker.h"
#include "exchange/OpenSaveList.h"
#include "platform/FileOperations.h"
#include "platform/FileSystem.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <vector>

namespace {

// The last component of a name the page sends, whichever separator it uses, so that
// a save always stays in its folder. "." and ".." name no file, and neither does a
// name with a control character: a NUL would cut the name the system sees short.
QString saveName(const QString &fileName)
{
    const QString name = QFileInfo(lastPathComponent(fileName)).fileName();
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    }
    return name;
}

// The temporary file's name: "." + name + ".vavo-" + id, with the name part cut (at a
// whole character) where the whole would be longer than a file name may be. Only the
// temporary file is shortened; the target keeps its name.
QString temporaryName(const QString &name, const QString &id, int maxBytes)
{
    const QString suffix = QStringLiteral(".vavo-") + id;
    const qsizetype room = maxBytes - 1 - suffix.toUtf8().size();
    QString part = name;
    // Every character takes a byte at least: what lies beyond room never fits.
    if (room > 0 && part.size() > room)
        part.truncate(part.at(room - 1).isHighSurrogate() ? room - 1 : room);
    qsizetype bytes = part.toUtf8().size();
    while (bytes > room && !part.isEmpty()) {
        qsizetype cut = part.size() - 1;
        if (cut > 0 && part.at(cut).isLowSurrogate() && part.at(cut - 1).isHighSurrogate())
            --cut;
        bytes -= part.mid(cut).toUtf8().size();
        part.truncate(cut);
    }
    return QLatin1Char('.') + part + suffix;
}

std::string systemPath(const QString &path)
{
    return path.toUtf8().toStdString();
}

void closeFile(FileExchangeJob &job)
{
    if (job.file == platform::FileOperations::kNoHandle)
        return;
    platform::fileOperations().closeFile(job.file);
    job.file = platform::FileOperations::kNoHandle;
}

QString inFolder(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

FileExchangeJobs::FileExchangeJobs(QObject *parent, const FileExchangeTimings &timings)
    : QObject(parent)
    , m_openSaves(std::make_unique<OpenSaveList>())
    , m_queuedPickMs(timings.queuedPickMs)
{
}

FileExchangeJobs::~FileExchangeJobs()
{
    cleanupAll();
}

void FileExchangeJobs::setFilePicker(std::shared_ptr<FilePicker> picker)
{
    m_picker = std::move(picker);
}

QString FileExchangeJobs::propPickOpen()
{
    // One dialog at a time: a second pick would stack a second modal dialog on the
    // first, or show one right after it for every pick the page sent meanwhile.
    if (m_dialogOpen || (m_dialogClosed.isValid() && m_dialogClosed.elapsed() < m_queuedPickMs)) {
        appendShellLog(QStringLiteral("[prop] pick refused: a file dialog is already open"));
        return {};
    }
    if (!m_picker) {
        appendShellLog(QStringLiteral("[prop] pick refused: no window to show a file dialog over"));
        return {};
    }
    if (!admitNewJob())
        return {};

    // The dialog runs its own event loop, in which the page may close the window.
    const QPointer<FileExchangeJobs> self(this);
    const quint64 generation = m_pageGeneration;
    m_dialogOpen = true;
    const std::shared_ptr<FilePicker> picker = m_picker;
    const QString chosen = picker->pickFileToOpen(
        QStringLiteral("选择文件"), QStringLiteral("所有文件 (*.*);;文档 (*.docx *.docm *.xlsx *.xlsm *.pdf)"));
    if (!self)
        return {};
    m_dialogOpen = false;
    m_dialogClosed.start();
    // Jobs begun while the dialog was open may have filled the table; the page that
    // asked may have gone.
    if (chosen.isEmpty() || generation != m_pageGeneration || !admitNewJob())
        return {};

    const QFileInfo info(chosen);
    auto job = std::make_unique<FileExchangeJob>();
    job->kind = FileExchangeJob::Open;
    job->path = info.absoluteFilePath();
    job->size = info.size();
    appendShellLog(QStringLiteral("[prop] pick %1 (%2 B)").arg(logText(job->path), QString::number(job->size)));

    const QString id = unusedJobId();
    const QString answer = id + QLatin1Char('|') + info.fileName() + QLatin1Char('|') + QString::number(job->size);
    m_jobs.emplace(id, std::move(job));
    return answer;
}

int FileExchangeJobs::propChunkCount(const QString &jobId, int chunkSize) const
{
    const FileExchangeJob *job = findJob(jobId, FileExchangeJob::Open);
    return job ? fileChunkCount(job->size, chunkSize) : 0;
}

QString FileExchangeJobs::propReadChunk(const QString &jobId, int index, int chunkSize) const
{
    const FileExchangeJob *job = findJob(jobId, FileExchangeJob::Open);
    return job ? readFileChunkBase64(job->path, index, chunkSize) : QString();
}

QString FileExchangeJobs::propBeginSave(const QString &openJobId, const QString &fileName)
{
    const FileExchangeJob *anchor = findJob(openJobId, FileExchangeJob::Open);
    if (!anchor)
        return {};
    const QString name = saveName(fileName);
    if (name.isEmpty())
        return {};
    return beginSave(QFileInfo(anchor->path).absolutePath(), name, false);
}

QString FileExchangeJobs::propBeginSaveToDesktop(const QString &fileName)
{
    const QString name = saveName(fileName);
    if (name.isEmpty())
        return {};
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty())
        return {};
    QDir().mkpath(folder);
    return beginSave(folder, name, true);
}

bool FileExchangeJobs::propAppendSave(const QString &saveJobId, const QString &chunkBase64)
{
    FileExchangeJob *job = findJob(saveJobId, FileExchangeJob::Save);
    if (!job || job->file == platform::FileOperations::kNoHandle || job->failed)
        return false;
    const QByteArray bytes = decodeChunkBase64(chunkBase64);
    unsigned long error = 0;
    if (platform::fileOperations().writeFile(job->file, bytes.constData(), size_t(bytes.size()), &error))
        return true;
    // A file with a piece missing must never take the target's place.
    job->failed = true;
    return false;
}

QString FileExchangeJobs::propFinishSave(const QString &saveJobId)
{
    FileExchangeJob *job = findJob(saveJobId, FileExchangeJob::Save);
    if (!job)
        return {};
    if (job->failed) {
        closeFile(*job);
        appendShellLog(QStringLiteral("[prop] save incomplete, not finished: %1").arg(logText(job->path)));
        return {};
    }

    // On the disk before it replaces anything: after a power cut the target holds the
    // old content or the new, never an empty or half-written file.
    // Once flushed and closed, a finish tried again (the target was busy) goes straight on.
    if (!job->flushed) {
        unsigned long error = 0;
        job->flushed = job->file != platform::FileOperations::kNoHandle
                       && platform::fileOperations().flushFile(job->file, &error);
        closeFile(*job);
        if (!job->flushed) {
            // Nothing to retry with: the job stays until its clean-up removes the file.
            job->failed = true;
            appendShellLog(QStringLiteral("[prop] save flush failed: %1").arg(logText(job->tempPath)));
            return {};
        }
    }

    switch (platform::replaceFile(systemPath(job->tempPath), systemPath(job->path))) {
    case platform::ReplaceOutcome::Replaced: {
        const QString saved = job->path;
        m_openSaves->remove(job->tempPath);
        appendShellLog(QStringLiteral("[prop] saved %1").arg(logText(saved)));
        m_jobs.erase(saveJobId);
        return saved;
    }
    case platform::ReplaceOutcome::TargetBusy:
        appendShellLog(QStringLiteral("[prop] target busy, save aborted: %1").arg(logText(job->path)));
        return {};
    case platform::ReplaceOutcome::SourceMissing:
    case platform::ReplaceOutcome::Failed:
        break;
    }
    appendShellLog(QStringLiteral("[prop] save rename failed: %1 -> %2").arg(logText(job->tempPath), logText(job->path)));
    return {};
}

void FileExchangeJobs::propCleanup(const QString &jobId)
{
    const auto it = m_jobs.find(jobId);
    if (it == m_jobs.end())
        return;
    const std::unique_ptr<FileExchangeJob> job = std::move(it->second);
    m_jobs.erase(it);
    discard(*job);
}

int FileExchangeJobs::endAll()
{
    ++m_pageGeneration;
    const int ended = jobCount();
    cleanupAll();
    return ended;
}

void FileExchangeJobs::discard(FileExchangeJob &job)
{
    if (job.kind != FileExchangeJob::Save)
        return;
    closeFile(job);
    if (job.tempPath.isEmpty())
        return;
    platform::fileOperations().removeFile(systemPath(job.tempPath));
    m_openSaves->remove(job.tempPath);
}

void FileExchangeJobs::sweepLeftoverSaves()
{
    m_openSaves->sweepLeftovers();
}

bool FileExchangeJobs::admitNewJob()
{
    if (m_jobs.size() < size_t(kMaxJobs)) {
        m_fullLogged = false;
        return true;
    }
    // One line for a run of refusals: a page that floods begins must not flood the log.
    if (!m_fullLogged) {
        m_fullLogged = true;
        appendShellLog(QStringLiteral("[prop] begin refused: %1 jobs open").arg(kMaxJobs));
    }
    return false;
}

void FileExchangeJobs::cleanupAll()
{
    std::vector<QString> ids;
    ids.reserve(m_jobs.size());
    for (const auto &entry : m_jobs)
        ids.push_back(entry.first);
    for (const QString &id : ids)
        propCleanup(id);
}

FileExchangeJob *FileExchangeJobs::findJob(const QString &jobId, int kind) const
{
    const auto it = m_jobs.find(jobId);
    if (it == m_jobs.end() || it->second->kind != kind)
        return nullptr;
    return it->second.get();
}

QString FileExchangeJobs::beginSave(const QString &folder, const QString &name, bool toDesktop)
{
    if (!admitNewJob())
        return {};
    const QString id = unusedJobId();
    auto job = std::make_unique<FileExchangeJob>();
    job->kind = FileExchangeJob::Save;
    job->path = inFolder(folder, name);
    job->tempPath = inFolder(folder, temporaryName(name, id, kMaxFileNameBytes));
    // Listed before it exists, so that a crash at any later moment leaves no file
    // that the next start does not know of.
    m_openSaves->add(job->tempPath);
    // Written straight through, so that a short write shows in the chunk that caused it.
    unsigned long error = 0;
    job->file = platform::fileOperations().createFile(systemPath(job->tempPath), &error);
    if (job->file == platform::FileOperations::kNoHandle) {
        m_openSaves->remove(job->tempPath);
        appendShellLog((toDesktop ? QStringLiteral("[prop] desktop save begin failed: %1")
                                  : QStringLiteral("[prop] save begin failed: %1"))
                           .arg(logText(job->tempPath)));
        return {};
    }
    if (toDesktop)
        appendShellLog(QStringLiteral("[prop] save to desktop: %1").arg(logText(job->path)));
    m_jobs.emplace(id, std::move(job));
    return id;
}

QString FileExchangeJobs::unusedJobId() const
{
    QString id = newJobId();
    while (m_jobs.count(id))
        id = newJobId();
    return id;
}
