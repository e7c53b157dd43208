#pragma once

#include "update/DeltaEntry.h"
#include "update/ManifestFile.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QThread>

// Compares the installed files with the manifest on a thread of its own, so that the
// splash stays responsive while large files are hashed. It reads only its own copy of
// the manifest map and the files; the result goes back through the queued `done`.
class ScanStageWorker : public QThread
{
    Q_OBJECT

public:
    // The files in `patched` are hashed whatever their size, so that a patch can be
    // chosen by the installed copy's digest.
    ScanStageWorker(QObject *parent, const QString &appDir, const ManifestFiles &manifestCopy,
                    const QSet<QString> &patched = {});
    ~ScanStageWorker() override;

Q_SIGNALS:
    // The scan is over: `needed` lists the files to fetch, with their manifest size and
    // digest; `error` explains ok = false.
    void done(bool ok, const QList<DeltaEntry> &needed, const QString &error);

protected:
    void run() override;

private:
    const QString appDir;
    const ManifestFiles manifestCopy;
    const QSet<QString> patched;
};
