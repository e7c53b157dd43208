#pragma once

#include "layout/LayoutError.h"
#include "layout/OfficeSandbox.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <optional>

class QLockFile;
class QTimer;

// The soffice process that LibreOffice layout jobs run in, kept between jobs: a
// start costs about a second, a kept process takes a small document in a quarter
// of that. Started on the first job, on a profile of its own (a second soffice on
// the same profile silently attaches to the first), accepting UNO connections on
// a pipe of its own. Ended after some idle minutes, after a number of jobs (its
// memory grows with every large document), when a job did not end by itself, and
// with its owner. One job at a time uses it; the job table guarantees that.
//
// A client that is killed leaves its profile folder (the office's temporary files
// inside) and perhaps an office still running on it. Each client holds a lock file
// beside its folder while it lives; before its first office starts, the folders
// whose lock no living client holds are removed, their office ended first.
class OfficeProcess : public QObject
{
    Q_OBJECT

public:
    static constexpr int kIdleLimitMs = 5 * 60 * 1000;
    static constexpr int kJobsPerProcess = 20;
    // How long an idle process may take to end before it is killed.
    static constexpr int kStopWaitMs = 3000;
    // The room the office needs on the disk of its folder to start.
    static constexpr qint64 kMinFreeBytes = qint64(64) << 20;

    // programResource: the compiled-in layout program, put into the office's profile
    // under its own name, where the program has the office run it.
    explicit OfficeProcess(const QString &programResource, QObject *parent = nullptr, int idleLimitMs = kIdleLimitMs,
                           qint64 minFreeBytes = kMinFreeBytes);
    ~OfficeProcess() override;

    // The LibreOffice program found through the search path (the real binary, not
    // its start script), or an empty string when LibreOffice is not installed.
    static QString findOffice();
    // The Python that carries LibreOffice's UNO bridge: the one beside the office
    // when it brings its own, else the system's. Empty when there is none.
    static QString findPython(const QString &office);

    // Starts the office unless it runs. False when it cannot be started; failure()
    // says why.
    bool ensureRunning(const QString &office);
    // Why the last ensureRunning() failed (None after a success), the log's words in
    // detail: no room on the disk, the profile not writable, the program not started.
    LayoutError failure(QString *detail) const;
    // Ends the office if it runs, whatever it is doing, and starts a new one.
    bool startFresh(const QString &office);
    // The pipe name the running office accepts connections on.
    QString pipeName() const { return m_pipeName; }
    bool isRunning() const;
    qint64 processId() const;

    // Follows a layout job's process: a job that ends by itself leaves the office
    // for the next one (idle from then on); a job that was killed or crashed may
    // have left the office inside the document, so the office is killed too.
    void watchJob(QProcess *job);

    // Ends the office: asks first, kills after kStopWaitMs. Blocks until it is gone.
    void stop();

    // The folder that holds every client's office profile folder, and this one's.
    static QString profileRoot();
    // Makes the root, this user's alone (0700); false when that cannot be had.
    static bool makeProfileRoot();
    QString profileDir() const { return m_profileDir; }
    // Removes what clients that have ended left there (done before the first
    // start); the number of folders removed.
    int sweepLeftovers();

    // The ways the office may be kept from the network, strongest first (tests take
    // some away); the first that works here is chosen at the first start.
    void setIsolationChoices(const QList<OfficeSandbox::Kind> &choices) { m_isolationChoices = choices; }
    // How the running office is isolated; None before the first start.
    // Has a job's program, set up to start, start inside the office's isolation;
    // false when the office has none.
    bool isolateJob(QProcess &process) const;
    OfficeSandbox::Kind isolation() const { return m_sandbox ? m_sandbox->kind() : OfficeSandbox::Kind::None; }

Q_SIGNALS:
    // Test hook: the office process was started (again) or has ended.
    void started(qint64 pid);
    void stopped();
    // The office ended by itself, not at a stop or a kill of ours: a job still
    // waiting for it waits in vain. error: what the page is told (no room on the
    // disk, or that it ended), detail: the log's words.
    void endedByItself(LayoutError error, const QString &detail);

private:
    void startProcess();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onJobFinished(QProcess *job, int exitCode, QProcess::ExitStatus status);
    void kill();
    // Has the process, set up to start, start inside the chosen isolation.
    void isolate();
    bool installScript() const;
    // LibreOffice's font replacement table (the compiled-in office_fonts.xcu) as the
    // settings of a new profile: Word's Chinese and Western fonts drawn with faces of
    // their style that Debian has.
    void installFontTable() const;
    // The office's fontconfig file (the system's, then our aliases); empty when it
    // cannot be written, and the office then sees the system's alone.
    QString installFontConfig(const QProcessEnvironment &environment) const;
    // Ends the office that a client which has gone left running on its profile
    // folder, when the process recorded there is that office.
    void endLeftoverOffice(const QString &profileDir) const;
    // Records why the office cannot run and logs it; false, for the caller to return.
    bool failed(LayoutError error, const QString &detail);
    // NoSpace with the free bytes when the disk of the office's folder has less room
    // than it needs, else the given error.
    LayoutError spaceOr(LayoutError error, QString *detail) const;

    QProcess *m_process = nullptr;
    // The layout process of the last job, while it may still be ending.
    QPointer<QProcess> m_job;
    QTimer *m_idleTimer = nullptr;
    QString m_programResource;
    QString m_office;
    QString m_profileDir;
    QString m_pipeName;
    // Held while this client lives: its profile folder is not a leftover.
    std::unique_ptr<QLockFile> m_lock;
    bool m_swept = false;
    int m_jobsDone = 0;
    int m_starts = 0;
    bool m_stopping = false;
    QList<OfficeSandbox::Kind> m_isolationChoices{OfficeSandbox::Kind::Bubblewrap, OfficeSandbox::Kind::Namespace};
    std::optional<OfficeSandbox> m_sandbox;
    qint64 m_minFreeBytes = kMinFreeBytes;
    LayoutError m_failure = LayoutError::None;
    QString m_failureDetail;
};
