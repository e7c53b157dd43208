/*
 * Compresses the target with the base as a raw zstd prefix, then decodes the result and compares
 * it with the target before handing it out. Making a patch records why it failed in the object's
 * error text; applying one is static and reports failure only as an empty array. Both hold their
 * zstd context in a smart pointer, so early returns free it.
 */
#include "tools/ota_publish/PatchMaker.h"

#include "update/FilePatch.h"

#include <zstd.h>

#include <memory>

namespace {

struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// Smallest power of two that covers the bytes, from 2^10 up to the patch limit: 1024 bytes give
// 10, 1500 give 11 (2048), and anything above 64 MiB stays at 26.
int windowLogFor(qint64 bytes)
{
    int log = 10;
    while (log < kPatchWindowLogMax && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

} // namespace

PatchMaker::PatchMaker(int level)
    : m_level(level)
{
}

QByteArray PatchMaker::make(const QByteArray &base, const QByteArray &target)
{
    const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        m_error = QStringLiteral("out of memory");
        return {};
    }
    ZSTD_CCtx *c = context.get();
    const auto setting = [c](ZSTD_cParameter parameter, int value) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(c, parameter, value));
    };
    // A match in the new file reaches back over the rest of the earlier one.
    const int windowLog = windowLogFor(qint64(base.size()) + target.size());
    if (!setting(ZSTD_c_compressionLevel, m_level) || !setting(ZSTD_c_enableLongDistanceMatching, 1)
        || !setting(ZSTD_c_windowLog, windowLog) || !setting(ZSTD_c_checksumFlag, 1)
        || !setting(ZSTD_c_contentSizeFlag, 1)) {
        m_error = QStringLiteral("zstd refuses the patch settings");
        return {};
    }
    // zstd keeps a reference, not a copy, and uses the prefix for the next frame only, so base
    // must stay unchanged until the compression below has ended.
    const size_t prefix = ZSTD_CCtx_refPrefix(c, base.constData(), size_t(base.size()));
    if (ZSTD_isError(prefix)) {
        m_error = QString::fromLatin1(ZSTD_getErrorName(prefix));
        return {};
    }
    // The bound is the worst case for this input size; the unused tail is cut off once the real
    // size is known.
    QByteArray patch(qsizetype(ZSTD_compressBound(size_t(target.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(c, patch.data(), size_t(patch.size()), target.constData(),
                                          size_t(target.size()));
    if (ZSTD_isError(written)) {
        m_error = QString::fromLatin1(ZSTD_getErrorName(written));
        return {};
    }
    patch.truncate(qsizetype(written));
    if (apply(base, patch, target.size()) != target) {
        m_error = QStringLiteral("the patch does not give the file back");
        return {};
    }
    return patch;
}

QByteArray PatchMaker::apply(const QByteArray &base, const QByteArray &patch, qint64 targetSize)
{
    const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    // The null test has to come first, as the later calls use the context.
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kPatchWindowLogMax))
        || ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), base.constData(), size_t(base.size()))))
        return {};
    QByteArray target(qsizetype(targetSize), Qt::Uninitialized);
    ZSTD_outBuffer out{target.data(), size_t(target.size()), 0};
    ZSTD_inBuffer in{patch.constData(), size_t(patch.size()), 0};
    // Streaming, as the client reads it, so that its window limit holds here too.
    for (;;) {
        const size_t left = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(left))
            return {};
        // Zero means that the frame is complete and its output flushed.
        if (left == 0)
            break;
        // The frame wants more, but the output is full or the patch has run out: another round
        // could make no progress.
        if (out.pos == out.size || in.pos == in.size)
            return {};
    }
    // Bytes after the frame, or a result shorter than announced, also count as failure.
    if (in.pos != in.size || qint64(out.pos) != targetSize)
        return {};
    return target;
}
