/*
 * Rebuilds a file from its installed base and a zstd patch, in slices run from the event loop so
 * that a large file does not hold up the thread. The base is read into memory and hashed, and
 * decoding starts only once its digest matches. The decoder then uses that memory as its prefix,
 * while its output goes to the destination and through a second hash. The result counts as good
 * only when patch end, size and digest all agree.
 */
#include "update/PatchApply.h"

#include "platform/Sha256.h"
#include "update/FilePatch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <zstd.h>
#include <zstd_errors.h>

// The system's SHA-256 where it is there, Qt's otherwise.
struct PatchApply::Hasher
{
    platform::Sha256 fast;
    QCryptographicHash portable{QCryptographicHash::Sha256};
    // Initialised from `fast`, so it must stay declared after it.
    bool useFast = fast.isValid();

    bool failed = false;

    void add(const char *data, qint64 size)
    {
        if (useFast)
            failed = failed || !fast.update(data, std::size_t(size));
        else
            portable.addData(QByteArrayView(data, size));
    }
    // Empty when the hash failed, which matches no digest.
    QString hex()
    {
        if (!useFast)
            return QString::fromLatin1(portable.result().toHex());
        platform::Sha256::Digest digest{};
        if (failed || !fast.finish(digest))
            return {};
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest.data()), int(digest.size())).toHex());
    }
};

PatchApply::PatchApply(const Settings &settings, QObject *parent)
    : Job(parent)
    , m_settings(settings)
{
}

PatchApply::~PatchApply()
{
    // Freeing a null context is allowed, so a job that never reached decoding needs no check.
    ZSTD_freeDCtx(m_decoder);
    dropOutput();
}

void PatchApply::doStart()
{
    m_baseFile.setFileName(m_settings.basePath);
    if (!m_baseFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        failWith(QStringLiteral("installed file unreadable"));
        return;
    }
    // An empty file still gets one byte: malloc(0) may return null, which would be taken for a
    // lack of memory.
    m_baseSize = m_baseFile.size();
    // malloc, not QByteArray: running out of memory is a failure like any other here.
    m_base.reset(static_cast<char *>(std::malloc(std::size_t(qMax<qint64>(m_baseSize, 1)))));
    if (!m_base) {
        failWith(QStringLiteral("out of memory"));
        return;
    }
    m_hash = std::make_unique<Hasher>();
    next(&PatchApply::readBase);
}

void PatchApply::doKill()
{
    dropOutput();
}

void PatchApply::next(void (PatchApply::*step)())
{
    // The zero timer lets other events run between steps. The job's state can change meanwhile, so
    // it is checked when the step runs, not when it is queued.
    QTimer::singleShot(0, this, [this, step] {
        if (canFinish())
            (this->*step)();
    });
}

void PatchApply::readBase()
{
    // With slices of 4 bytes, a 10-byte file is read as 4, 4 and 2. A short read is fine, as the
    // next step goes on from m_baseRead; an empty file skips the read and goes straight to the
    // digest.
    const qint64 want = qMin(m_settings.sliceBytes, m_baseSize - m_baseRead);
    const qint64 got = want > 0 ? m_baseFile.read(m_base.get() + m_baseRead, want) : 0;
    if (got < 0 || (got == 0 && want > 0)) {
        failWith(QStringLiteral("installed file changed"));
        return;
    }
    m_hash->add(m_base.get() + m_baseRead, got);
    m_baseRead += got;
    if (m_baseRead < m_baseSize) {
        next(&PatchApply::readBase);
        return;
    }
    // A file that grew or was replaced since the scan is not the patch's base.
    char probe = 0;
    if (m_baseFile.read(&probe, 1) != 0
        || m_hash->hex().compare(m_settings.baseSha256, Qt::CaseInsensitive) != 0) {
        failWith(QStringLiteral("installed file changed"));
        return;
    }
    m_baseFile.close();
    beginDecoding();
}

void PatchApply::beginDecoding()
{
    m_decoder = ZSTD_createDCtx();
    // The window limit is raised because zstd by default refuses frames with very large windows.
    // refPrefix keeps a pointer and copies nothing, so m_base must stay allocated until the frame
    // is decoded.
    if (!m_decoder || ZSTD_isError(ZSTD_DCtx_setParameter(m_decoder, ZSTD_d_windowLogMax, kPatchWindowLogMax))
        || ZSTD_isError(ZSTD_DCtx_refPrefix(m_decoder, m_base.get(), std::size_t(m_baseSize)))) {
        failWith(QStringLiteral("out of memory"));
        return;
    }
    const QString destination = m_settings.destination;
    QDir().mkpath(QFileInfo(destination).absolutePath());
    // exists() follows links and is false for a dangling one, hence the separate link test.
    // Removing the link keeps the write from going to its target.
    if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()) && !QFile::remove(destination)) {
        failWith(QStringLiteral("staged file not replaceable"));
        return;
    }
    m_output.setFileName(destination);
    if (!m_output.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        failWith(QStringLiteral("staged file not writable"));
        return;
    }
    m_chunk = QByteArray(qsizetype(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    m_hash = std::make_unique<Hasher>();
    next(&PatchApply::decode);
}

void PatchApply::decode()
{
    const QByteArray &patch = m_settings.patch;
    qint64 sliceWritten = 0;
    // The limit is tested between chunks, so a slice can overshoot by less than one chunk: with a
    // limit of 100 and chunks of 40, it ends at 120.
    while (sliceWritten < m_settings.sliceBytes) {
        ZSTD_inBuffer in{patch.constData(), std::size_t(patch.size()), std::size_t(m_patchRead)};
        ZSTD_outBuffer out{m_chunk.data(), std::size_t(m_chunk.size()), 0};
        const std::size_t left = ZSTD_decompressStream(m_decoder, &out, &in);
        if (ZSTD_isError(left)) {
            const bool memory = ZSTD_getErrorCode(left) == ZSTD_error_memory_allocation;
            failWith(memory ? QStringLiteral("out of memory")
                            : QStringLiteral("patch damaged: %1").arg(QString::fromLatin1(ZSTD_getErrorName(left))));
            return;
        }
        m_patchRead = qint64(in.pos);
        const qint64 produced = qint64(out.pos);
        // More than the file holds can only be wrong; it is not written.
        if (m_written + produced > m_settings.targetSize) {
            failWith(QStringLiteral("patch gives another file"));
            return;
        }
        if (produced > 0 && m_output.write(m_chunk.constData(), produced) != produced) {
            failWith(QStringLiteral("staged file not written: %1").arg(m_output.errorString()));
            return;
        }
        m_hash->add(m_chunk.constData(), produced);
        m_written += produced;
        sliceWritten += produced;
        // Zero means the frame is complete and fully flushed; other values are only a hint of the
        // input wanted next.
        if (left == 0) {
            m_frameEnded = true;
            break;
        }
        // With no input left and nothing produced, further rounds would never end.
        if (produced == 0 && m_patchRead == patch.size()) {
            failWith(QStringLiteral("patch damaged: it ends early"));
            return;
        }
    }
    if (!m_frameEnded) {
        next(&PatchApply::decode);
        return;
    }
    end();
}

void PatchApply::end()
{
    // A second frame, or anything after the first, is not ours.
    if (m_patchRead != m_settings.patch.size()) {
        failWith(QStringLiteral("patch damaged: bytes after its end"));
        return;
    }
    if (m_written != m_settings.targetSize
        || m_hash->hex().compare(m_settings.targetSha256, Qt::CaseInsensitive) != 0) {
        failWith(QStringLiteral("result differs from the manifest"));
        return;
    }
    // Writes are buffered, so a full disk may show only at the flush or the close; the error is
    // therefore read after both.
    const bool flushed = m_output.flush();
    m_output.close();
    if (!flushed || m_output.error() != QFileDevice::NoError) {
        failWith(QStringLiteral("staged file not written: %1").arg(m_output.errorString()));
        return;
    }
    m_base.reset();
    finishWith(0);
}

// Callers must return at once: the decoder may still point into the base freed here.
void PatchApply::failWith(const QString &reason)
{
    dropOutput();
    m_base.reset();
    finishWith(Failed, reason);
}

void PatchApply::dropOutput()
{
    // A closed output is left alone, so the destructor does not delete a finished file.
    if (!m_output.isOpen())
        return;
    m_output.close();
    m_output.remove();
}
