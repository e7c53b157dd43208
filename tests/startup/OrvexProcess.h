#pragma once

#include "tests/support/TestHome.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// One run of the built client as a user would have it: its own installation folder
// (a copy of the program, plus whatever files a test puts beside it), its per-user
// folders in a temporary home, shown on the given X display.
class OrvexProcess
{
public:
    explicit OrvexProcess(const QString &display);
    ~OrvexProcess();

    bool isValid() const { return m_home.isValid() && m_install.isValid(); }
    QString appFolder() const { return m_install.path(); }
    // Puts a file into the installation folder.
    bool writeAppFile(const QString &name, const QByteArray &content) const;
    // The per-user data folder of an earlier run (a first run has none yet).
    void makeAppDataFolder() const { m_home.makeAppDataFolder(); }

    bool start();
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    bool waitForExit(int timeoutMs);
    // Exit code of a normal exit, -1 after a crash or a kill.
    int exitCode() const;

    QString shellLog() const;
    QString updateLog() const;
    // Addresses handed to the system browser (a stand-in for xdg-open records them).
    QString openedUrls() const;

private:
    TestHome m_home; // the child inherits these per-user folders
    QTemporaryDir m_install;
    QString m_display;
    QProcess m_process;
};
