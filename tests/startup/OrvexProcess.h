#pragma once

#include "tests/support/TestHome.h"

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// One run of the built client as a user would have it: its own installation folder
// (a copy of the program, plus whatever files a test puts beside it), its per-user
// folders in a temporary home, shown on the given X display. Every address of the
// vendor service points at `serviceBase` ("http://127.0.0.1:<port>"), so that a run
// never meets another program's service on the compiled-in one.
class OrvexProcess
{
public:
    OrvexProcess(const QString &display, const QString &serviceBase);
    ~OrvexProcess();

    bool isValid() const { return m_home.isValid() && m_install.isValid(); }
    QString appFolder() const { return m_install.path(); }
    // Puts a file into the installation folder.
    bool writeAppFile(const QString &name, const QByteArray &content) const;
    // The per-user data folder of an earlier run (a first run has none yet).
    void makeAppDataFolder() const { m_home.makeAppDataFolder(); }

    // An environment variable of the process's own, for a later start().
    void setEnvironmentValue(const QString &name, const QString &value) { m_extra.insert(name, value); }

    bool start();
    // Starts the same program once more, as the same user in the same session (a second
    // double-click), into `process`; after start().
    bool startAnother(QProcess &process) const;
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    bool waitForExit(int timeoutMs);
    // Exit code of a normal exit, -1 after a crash or a kill.
    int exitCode() const;

    QString shellLog() const;
    QString updateLog() const;
    // Addresses handed to the system browser (a stand-in for xdg-open records them).
    QString openedUrls() const;
    // For a failure message: how the run ended, the tail of what it printed and of its
    // shell log, so that a client gone too early says why.
    QString endReport() const;

private:
    TestHome m_home; // the child inherits these per-user folders
    QTemporaryDir m_install;
    QString m_display;
    QString m_serviceBase;
    QProcess m_process;
    QProcessEnvironment m_extra;
};
