#pragma once

#include "bridge/ShellBridge.h"
#include "tests/layout/LayoutClient.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class LayoutJobs;
class TestHome;

// One test's world: a temporary home, a main window with its bridge, and a client
// that calls the bridge the way the page does.
class LayoutSession
{
public:
    explicit LayoutSession(const LayoutTimings &timings = {});
    ~LayoutSession();

    // A test's start: the stand-in PowerShell first on the search path again, and a
    // new session in `session` (the one it held ended first), its jobs with the given
    // time limits. Whether the session is ready.
    static bool open(std::unique_ptr<LayoutSession> &session, const LayoutTimings &timings = {});

    bool isReady() const;
    ShellBridge *bridge() const { return m_bridge; }
    LayoutJobs *jobs() const;
    LayoutClient &client() const { return *m_client; }

    QString begin(const QString &fileName);
    bool append(const QString &jobId, const QByteArray &bytes);
    bool start(const QString &jobId);
    // begin, one append, start; the id, or empty when any step failed.
    QString launch(const QString &fileName, const QByteArray &content = "0123456789");
    // launch, then waits for the job's prepFinished.
    QString run(const QString &fileName, const QByteArray &content = "0123456789");

    // The job folder of an id.
    static QString jobDir(const QString &jobId);
    // The process id the stand-in wrote into the job folder, or 0.
    static qint64 scriptPid(const QString &jobId);

    // Closes the main window: the bridge goes with it.
    void closeWindow();

private:
    std::unique_ptr<TestHome> m_home;
    QPointer<QWidget> m_window;
    QPointer<ShellBridge> m_bridge;
    std::unique_ptr<LayoutClient> m_client;
};
