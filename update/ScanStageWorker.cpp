#include "update/ScanStageWorker.h"

#include "update/FileSha256.h"
#include "update/ManifestPath.h"

#include <QFileInfo>

ScanStageWorker::ScanStageWorker(QObject *parent, const QString &appDir, const ManifestFiles &manifestCopy,
                                 const QSet<QString> &patched)
    : QThread(parent)
    , appDir(appDir)
    , manifestCopy(manifestCopy)
    , patched(patched)
{
}

ScanStageWorker::~ScanStageWorker()
{
    // Normally deleted after `finished`; a parent that goes first must not tear
    // down a running thread.
    wait();
}

void ScanStageWorker::run()
{
    // Every key must be a safe relative path before any of them is joined to a folder.
    for (auto it = manifestCopy.cbegin(); it != manifestCopy.cend(); ++it) {
        if (!isSafeManifestPath(it.key())) {
            Q_EMIT done(false, {}, QStringLiteral("非法文件路径: %1").arg(it.key()));
            return;
        }
    }

    QList<DeltaEntry> needed;
    for (auto it = manifestCopy.cbegin(); it != manifestCopy.cend(); ++it) {
        // A key with "|" names no file Windows can hold; such a file has never been
        // fetched, and is not now.
        if (it.key().contains(QLatin1Char('|')))
            continue;
        const QString local = appDir + QLatin1Char('/') + it.key();
        const QFileInfo info(local);
        // Hashing is the expensive part: only a file of the right size gets that far.
        // An unreadable file gives no digest, which matches nothing, not even an empty one.
        bool matches = info.exists() && info.size() == it.value().size;
        QString digest;
        if (matches || (info.isFile() && patched.contains(it.key())))
            digest = fileSha256Hex(local);
        if (matches)
            matches = !digest.isEmpty() && digest.compare(it.value().sha256, Qt::CaseInsensitive) == 0;
        if (!matches)
            needed.append(DeltaEntry{it.key(), it.value().size, it.value().sha256, digest});
    }
    Q_EMIT done(true, needed, QString());
}
