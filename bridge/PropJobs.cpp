#include "PropJobs.h"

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
    const qsizetype cut = qMax(fileName.lastIndexOf(QLatin1Char('/')), fileName.lastIndexOf(QLatin1Char('\\')));
    const QString name = QFileInfo(fileName.mid(cut + 1)).fileName();
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    return name;
}

QString inFolder(const QString &folder, const QString &name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Chunks cross the web channel as base64 text; these two run once per chunk, so they
// work on the page's UTF-16 text directly and avoid a branch per character.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable
{
    signed char value[256];
    constexpr DecodeTable()
        : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable kDecode;

// Standard base64 with "=" padding.
QString encodeChunk(const QByteArray &bytes)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.constData());
    const qsizetype size = bytes.size();
    QString text((size + 2) / 3 * 4, Qt::Uninitialized);
    auto *out = reinterpret_cast<char16_t *>(text.data());
    qsizetype i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const quint32 v = quint32(in[i]) << 16 | quint32(in[i + 1]) << 8 | in[i + 2];
        out[0] = char16_t(kAlphabet[v >> 18]);
        out[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        out[2] = char16_t(kAlphabet[(v >> 6) & 63]);
        out[3] = char16_t(kAlphabet[v & 63]);
    }
    if (i < size) {
        const quint32 v = quint32(in[i]) << 16 | (i + 1 < size ? quint32(in[i + 1]) << 8 : 0);
        out[0] = char16_t(kAlphabet[v >> 18]);
        out[1] = char16_t(kAlphabet[(v >> 12) & 63]);
        out[2] = i + 1 < size ? char16_t(kAlphabet[(v >> 6) & 63]) : u'=';
        out[3] = u'=';
    }
    return text;
}

// The text read as Latin-1 and decoded as standard base64, every character outside
// the alphabet skipped ("=" included, wherever it stands).
QByteArray decodeChunk(const QString &text)
{
    const auto *in = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype size = text.size();
    QByteArray bytes(size / 4 * 3 + 3, Qt::Uninitialized);
    char *out = bytes.data();
    quint32 pending = 0;
    int bits = 0;
    qsizetype i = 0;
    while (i < size) {
        if (bits == 0 && i + 4 <= size && (in[i] | in[i + 1] | in[i + 2] | in[i + 3]) < 0x100) {
            const int a = kDecode.value[in[i]], b = kDecode.value[in[i + 1]];
            const int c = kDecode.value[in[i + 2]], d = kDecode.value[in[i + 3]];
            if ((a | b | c | d) >= 0) {
                const quint32 v = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
                *out++ = char(v >> 16);
                *out++ = char(v >> 8);
                *out++ = char(v);
                i += 4;
                continue;
            }
        }
        const char16_t ch = in[i++];
        const int v = ch < 0x100 ? kDecode.value[ch] : -1;
        if (v < 0)
            continue;
        pending = pending << 6 | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = char(pending >> bits);
            pending &= (1u << bits) - 1;
        }
    }
    bytes.truncate(out - bytes.constData());
    return bytes;
}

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
    if (!self || chosen.isEmpty())
        return {};

    const QFileInfo info(chosen);
    auto job = std::make_unique<PropJob>();
    job->kind = PropJob::Open;
    job->path = info.absoluteFilePath();
    job->size = info.size();
    appendShellLog(QStringLiteral("[prop] pick %1 (%2 B)").arg(job->path, QString::number(job->size)));

    const QString id = unusedJobId();
    const QString answer = id + QLatin1Char('|') + info.fileName() + QLatin1Char('|') + QString::number(job->size);
    m_jobs.emplace(id, std::move(job));
    return answer;
}

int PropJobs::propChunkCount(const QString &jobId, int chunkSize) const
{
    const PropJob *job = findJob(jobId, PropJob::Open);
    if (!job || chunkSize < 1)
        return 0;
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
    const qint64 offset = qint64(index) * chunkSize;
    const qint64 left = file.size() - offset;
    if (left <= 0 || !file.seek(offset))
        return {};
    // Never more than the file still holds, however large the chunk size asked for.
    return encodeChunk(file.read(qMin<qint64>(chunkSize, left)));
}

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
    QDir().mkpath(folder);
    return beginSave(folder, name, true);
}

bool PropJobs::propAppendSave(const QString &saveJobId, const QString &chunkBase64)
{
    PropJob *job = findJob(saveJobId, PropJob::Save);
    if (!job || !job->file.isOpen())
        return false;
    const QByteArray bytes = decodeChunk(chunkBase64);
    return job->file.write(bytes) == bytes.size();
}

QString PropJobs::propFinishSave(const QString &saveJobId)
{
    PropJob *job = findJob(saveJobId, PropJob::Save);
    if (!job)
        return {};
    job->file.close();

    // Renames never overwrite, so an existing target is first moved aside. A
    // folder, or a link whose file is gone, still occupies the name.
    QString backup;
    const QFileInfo target(job->path);
    if (target.exists() || target.isSymLink()) {
        backup = job->tempPath + QStringLiteral(".bak");
        if (target.isDir() || !QFile::rename(job->path, backup)) {
            appendShellLog(QStringLiteral("[prop] target busy, save aborted: %1").arg(job->path));
            return {};
        }
    }

    if (QFile::rename(job->tempPath, job->path)) {
        if (!backup.isEmpty())
            QFile::remove(backup);
        const QString saved = job->path;
        appendShellLog(QStringLiteral("[prop] saved %1").arg(saved));
        m_jobs.erase(saveJobId);
        return saved;
    }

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
    const std::unique_ptr<PropJob> job = std::move(it->second);
    m_jobs.erase(it);
    discard(*job);
}

void PropJobs::cleanupAll()
{
    std::vector<QString> ids;
    ids.reserve(m_jobs.size());
    for (const auto &entry : m_jobs)
        ids.push_back(entry.first);
    for (const QString &id : ids)
        propCleanup(id);
}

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
