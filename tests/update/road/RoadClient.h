#pragma once

#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

// An installed client as a user has it: "<root>/Quillon 客户端/app" holding the program,
// the updater beside it and whatever else a version ships. Started from there like a
// user starts it; the processes it leads to (the updater's copy, the restarted program)
// are not its children, so they are found by the program file they run.
class RoadClient
{
public:
    RoadClient(const QString &root, const QProcessEnvironment &environment);
    ~RoadClient();

    QString installFolder() const { return m_root + QStringLiteral("/Quillon 客户端"); }
    QString appDir() const { return installFolder() + QStringLiteral("/app"); }
    QString program() const;

    // Fills a folder with one version: the given client program and updater, an
    // installer.json naming the version, and a large file that stays the same from
    // version to version (so that a changed program alone is a small enough delta).
    static bool makeVersion(const QString &folder, const QString &clientProgram, const QString &updaterProgram,
                            const QString &version, qint64 commonFileSize);
    // SHA-256 of every file below the folder, by relative path.
    static QMap<QString, QByteArray> digests(const QString &folder);

    // Starts the installed program as a child of this process.
    bool start();
    // Starts the installed program once more, beside the first (a second double-click).
    bool startAnother(QProcess &process) const;
    bool waitForExit(int timeoutMs);
    // Exit code of a normal exit, -1 after a crash or a kill.
    int exitCode() const;
    QString output() const;

    // Processes (by id) whose program file is this one.
    static QList<qint64> processesRunning(const QString &programFile);
    // Polls in real time until no process runs the program file.
    static bool waitUntilNoneRuns(const QString &programFile, int timeoutMs);
    // Ends what is still running from this installation or from the updater copy.
    void killLeftovers(const QString &updaterCopy) const;

private:
    QString m_root;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_process;
    QString m_outputPath;
};
