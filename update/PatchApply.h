#pragma once

#include "core/Job.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdlib>
#include <memory>

struct ZSTD_DCtx_s;

// Applies one binary patch (zstd's patch mode, the installed file as the prefix) into a
// staged file, in slices on the owner's thread so that nothing waits for it: the
// installed file is read and checked against the patch's base digest, the patch is
// decompressed into the staged file as it goes, and the result is checked against the
// file's own size and digest. It ends with success or with a failure whose detail says
// why (the installed file changed, the patch is damaged, the result differs, memory or
// disk ran out); a failed or killed one leaves no staged file behind. zstd may use a
// window of at most 2^kPatchWindowLogMax bytes, so that applying needs at most that
// much memory beyond the installed file and the patch.
class PatchApply : public Job
{
    Q_OBJECT

public:
    struct Settings
    {
        QString basePath;    // the installed file
        QString baseSha256;  // the digest the patch was made from
        QByteArray patch;    // the patch, its own size and digest checked already
        QString destination; // the staged file
        qint64 targetSize = 0;
        QString targetSha256;
        // Bytes read or written per slice before the event loop runs again.
        qint64 sliceBytes = 4 * 1024 * 1024;
    };

    enum Failure { Failed = 1 };

    explicit PatchApply(const Settings &settings, QObject *parent = nullptr);
    ~PatchApply() override;

    // Why it failed; empty otherwise.
    QString failure() const { return result().detail; }

protected:
    void doStart() override;
    void doKill() override;

private:
    struct Hasher;

    void next(void (PatchApply::*step)());
    void readBase();
    void beginDecoding();
    void decode();
    void end();
    void failWith(const QString &reason);
    void dropOutput();

    Settings m_settings;
    struct FreeBuffer
    {
        void operator()(char *data) const { std::free(data); }
    };
    std::unique_ptr<char, FreeBuffer> m_base;
    qint64 m_baseSize = 0;
    qint64 m_baseRead = 0;
    QFile m_baseFile;
    QFile m_output;
    std::unique_ptr<Hasher> m_hash;
    ZSTD_DCtx_s *m_decoder = nullptr;
    QByteArray m_chunk;
    qint64 m_patchRead = 0;
    qint64 m_written = 0;
    bool m_frameEnded = false;
};
