#include "ScanStageWorker.h"

#include "FileSha256.h"
#include "ManifestPath.h"

#include <QFileInfo>

ScanStageWorker::ScanStageWorker(QObject *parent, const QString &appDir, const ManifestFiles &manifestCopy)
    : QThread(parent)
    , appDir(appDir)
    , manifestCopy(manifestCopy)
{
}

ScanStageWorker::~ScanStageWorker()
{
    // Normally deleted after `finished`; a parent that goes first must not tear
    // down a running thread.
    wait();
}

QString ScanStageWorker::neededLine(const QString &key, const ManifestFile &file)
{
    return key + QLatin1Char('|') + QString::number(file.size) + QLatin1Char('|') + file.sha256;
}

void ScanStageWorker::run()
{
    // Every key must be a safe relative path before any of them is joined to a folder.
    for (auto it = manifestCopy.cbegin(); it != manifestCopy.cend(); ++it) {
        if (!isSafeManifestPath(it.key())) {
            emit done(false, {}, QStringLiteral("非法文件路径: %1").arg(it.key()));
            return;
        }
    }

    QStringList needed;
    for (auto it = manifestCopy.cbegin(); it != manifestCopy.cend(); ++it) {
        const QString local = appDir + QLatin1Char('/') + it.key();
        const QFileInfo info(local);
        // Hashing is the expensive part: only a file of the right size gets that far.
        // An unreadable file gives no digest, which matches nothing, not even an empty one.
        bool matches = info.exists() && info.size() == it.value().size;
        if (matches) {
            const QString digest = fileSha256Hex(local);
            matches = !digest.isEmpty() && digest.compare(it.value().sha256, Qt::CaseInsensitive) == 0;
        }
        if (!matches)
            needed.append(neededLine(it.key(), it.value()));
    }
    emit done(true, needed, QString());
}
