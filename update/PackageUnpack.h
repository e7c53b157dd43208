#pragma once

#include "update/UpdateJob.h"

#include <QByteArray>
#include <QPointer>
#include <QStringList>

class QProcess;
class QTimer;

// Unpacks the full update package into the staging folder with the system's archive
// program, as child processes that the GUI thread never waits for. The archive is
// listed first and refused as a whole when any entry could leave the folder (a name
// with "..", an absolute or drive path, or an entry that is neither a file nor a
// folder); after unpacking, anything in the folder that is not a plain file or folder
// fails the job too. Each run of the program has its time limit. On failure error()
// says why (the program's error text or the refused entry) and the folder is left
// for the caller to remove. A job killed while the program runs kills it and removes
// the staging folder once the program has ended.
class PackageUnpack : public UpdateJob
{
    Q_OBJECT

public:
    PackageUnpack(const QString &packageFile, const QString &stagingDir, int timeLimitMs, QObject *parent = nullptr);
    ~PackageUnpack() override;

protected:
    void doStart() override;
    void doKill() override;

private:
    enum class Step { ListNames, ListDetails, Extract };

    void run(Step step, const QStringList &arguments);
    void onFinished(int exitCode, int exitStatus);
    void onStartFailed();
    void onTimeLimit();
    void releaseProcess();

    QString m_packageFile;
    QString m_stagingDir;
    int m_timeLimitMs;
    Step m_step = Step::ListNames;
    QPointer<QProcess> m_process;
    QTimer *m_limit = nullptr;
    bool m_timedOut = false;
    QByteArray m_names;
};
