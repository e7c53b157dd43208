#pragma once

#include "ManifestFile.h"

#include <QString>
#include <QStringList>
#include <QThread>

// Compares the installed files with the manifest on a thread of its own, so that the
// splash stays responsive while large files are hashed. It reads only its own copy of
// the manifest map and the files; the result goes back through the queued `done`.
class ScanStageWorker : public QThread
{
    Q_OBJECT

public:
    ScanStageWorker(QObject *parent, const QString &appDir, const ManifestFiles &manifestCopy);
    ~ScanStageWorker() override;

    // The line `needed` carries for a file: key "|" size "|" digest, all as in the manifest.
    static QString neededLine(const QString &key, const ManifestFile &file);

Q_SIGNALS:
    // The scan is over: `needed` lists the files to fetch; `error` explains ok = false.
    void done(bool ok, const QStringList &needed, const QString &error);

protected:
    void run() override;

private:
    const QString appDir;
    const ManifestFiles manifestCopy;
};
