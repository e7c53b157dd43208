#pragma once

#include "bridge/BridgeTimings.h"

#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class FileExchangeJobs;
class LayoutJobs;
class LogUploader;
class WindowControl;

// The one native object the web UI can call, published on the web channel as
// "shellBridge". Every method answers a bad call with its neutral result; nothing is
// ever raised toward the page. The prep and prop families keep their job records in
// their own tables, owned here.
class ShellBridge : public QObject
{
    Q_OBJECT

public:
    explicit ShellBridge(QObject *parent = nullptr, const BridgeTimings &timings = {});
    ~ShellBridge() override;

    // The main window the window operations act on.
    void setWindow(std::shared_ptr<WindowControl> window);
    // How the bridge learns which address the page calling it shows, and which
    // address is the web UI's; methods that act serve the web UI only. Until a
    // source is given the bridge is published nowhere and checks no caller.
    void setPageUrlSource(std::function<QUrl()> currentPageUrl);
    void setWebUiUrl(const QString &webUiUrl);

    // The page that made the jobs is gone (a new document in the main frame, or its
    // renderer ended): ends the jobs of both families at once, with one log line. Not
    // a slot, so that the page cannot call it over the channel.
    void endAllJobs(const QString &reason);

    LayoutJobs *layoutJobs() const { return m_layoutJobs; }
    FileExchangeJobs *fileExchangeJobs() const { return m_fileExchangeJobs; }

Q_SIGNALS:
    void prepStage(const QString &jobId, const QString &stage, const QString &extra);
    void prepFinished(const QString &jobId, bool ok, const QString &error);

public:
    Q_INVOKABLE QString mac() const;
    Q_INVOKABLE QString appVersion() const;
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void closeWindow();
    Q_INVOKABLE bool copyToClipboard(const QString &text);
    Q_INVOKABLE void openExternal(const QString &url);
    Q_INVOKABLE QString openExternalDiag(const QString &url);
    Q_INVOKABLE void startWindowDrag();
    Q_INVOKABLE bool canPreparePagemap() const;
    Q_INVOKABLE QString prepBegin(const QString &fileName);
    Q_INVOKABLE bool prepAppend(const QString &jobId, const QString &chunkBase64);
    Q_INVOKABLE bool prepStart(const QString &jobId);
    Q_INVOKABLE QString prepTakePagemap(const QString &jobId) const;
    Q_INVOKABLE QString prepEngine(const QString &jobId) const;
    Q_INVOKABLE int prepDocxChunkCount(const QString &jobId, int chunkSize) const;
    // The index comes as the page sent it; anything but a whole number in range reads nothing.
    Q_INVOKABLE QString prepDocxChunk(const QString &jobId, const QJsonValue &index, int chunkSize) const;
    Q_INVOKABLE void prepCleanup(const QString &jobId);
    Q_INVOKABLE bool canFileIo() const;
    Q_INVOKABLE QString propPickOpen();
    Q_INVOKABLE int propChunkCount(const QString &jobId, int chunkSize) const;
    Q_INVOKABLE QString propReadChunk(const QString &jobId, const QJsonValue &index, int chunkSize) const;
    Q_INVOKABLE QString propBeginSave(const QString &openJobId, const QString &fileName);
    Q_INVOKABLE QString propBeginSaveToDesktop(const QString &fileName);
    Q_INVOKABLE bool propAppendSave(const QString &saveJobId, const QString &chunkBase64);
    Q_INVOKABLE QString propFinishSave(const QString &saveJobId);
    Q_INVOKABLE void propCleanup(const QString &jobId);
    Q_INVOKABLE void uploadLog(const QString &reason, const QString &token);

private:
    // False (with a log line) when the calling page is not the web UI.
    bool admit(const char *method) const;

    QString m_mac;
    // Shared with a call under way: closing the window may end this object.
    std::shared_ptr<WindowControl> m_window;
    LayoutJobs *m_layoutJobs = nullptr;
    FileExchangeJobs *m_fileExchangeJobs = nullptr;
    LogUploader &m_logUploader;
    std::function<QUrl()> m_currentPageUrl;
    QString m_webUiUrl;
};
