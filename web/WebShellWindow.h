#pragma once

#include "web/ConsoleLog.h"
#include "web/DownloadJob.h"

#include <QHash>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QString>
#include <QWidget>
#include <QWebEnginePage>

#include <optional>

class DownloadNotice;
class EditableContextMenuView;
class ErrorOverlay;
class ProxyLoginDialog;
class QAuthenticator;
class QWebChannel;
class QWebEngineDownloadRequest;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class ShellBridge;
class WebShellPage;

// The program's only main window: frameless, fixed in size, filled by the web view
// that shows the web UI. It owns the profile, the page, the channel that publishes
// the bridge, the error overlay and the force-refresh key.
class WebShellWindow : public QWidget
{
    Q_OBJECT

public:
    // consoleLimits: how much console output of the page reaches the shell log.
    explicit WebShellWindow(QWidget *parent = nullptr,
                            const ConsoleLog::Limits &consoleLimits = ConsoleLog::Limits());
    ~WebShellWindow() override;

    // Loads the web UI afresh, with a query item "t" no earlier load used.
    void loadWebUi();

    EditableContextMenuView *view() const { return m_view; }
    QWebEngineProfile *profile() const { return m_profile; }
    WebShellPage *page() const { return m_page; }
    ErrorOverlay *overlay() const { return m_overlay; }
    DownloadNotice *downloadNotice() const { return m_downloadNotice; }
    ShellBridge *bridge() const { return m_bridge; }
    // Maximised or back to its normal size, as a title bar's double click does.
    void toggleMaximised();
    // How long a download may bring nothing before it counts as failed.
    void setDownloadStallMs(int ms) { m_downloadStallMs = ms; }
    QString webUiUrl() const { return m_webUiUrl; }

    // How the first load of the web UI ended, so that whoever connects to pageReady
    // and pageFailed late still learns of a load that ended before.
    enum class FirstLoad { Pending, Ready, Failed };
    FirstLoad firstLoad() const { return m_firstLoad; }

    // The web UI address: the default, replaced by an http(s) address in the address
    // file, replaced by the environment variable's value; its path always ends in "/"
    // (put before a query or fragment the address has).
    static QString resolveWebUiUrl(const QString &defaultUrl, const QString &addressFilePath,
                                   const std::optional<QString> &variable);
    // The fixed window size for the primary screen's available area: wide or narrow,
    // the narrow one cut down to an area smaller than itself.
    static QSize sizeForAvailableArea(const QSize &available);
    // Top-left corner of a window of this size centred on the area and kept inside it.
    static QPoint placeInArea(const QRect &area, const QSize &size);

    static constexpr int kNetworkDialogDelayMs = 400;
    // Between clearing the HTTP cache and the forced reload.
    static constexpr int kCacheSettleMs = 500;

Q_SIGNALS:
    void pageReady();
    void pageFailed();

private:
    // The constructor's steps, in the order it takes them.
    void createProfile();
    void createPage(const ConsoleLog::Limits &consoleLimits);
    // The view filling the window, with the error overlay and the download notice over it.
    void buildLayout();
    void connectPage();
    // Ctrl+F5: the forced refresh.
    void addRefreshKey();

    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    // A main-frame load that started has replaced the document: the jobs of the old
    // one have lost their page.
    void onDocumentReplaced();
    void onLoadFinished(bool ok);
    void onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode);
    void forceRefresh();
    void showNetworkDialog();
    void onPageProxyChallenge(QAuthenticator *authenticator, const QString &proxyHost);
    void onProxyCredentialsNeeded(const QString &proxy, bool wrongBefore);
    void onProxyAnswered(bool given);
    void onProxyTurnedDown();
    void showProxyRefused();
    // Top-left corner for the network dialog: on the screen, off the overlay's text.
    QPoint networkDialogPlace(const QSize &dialog) const;
    void onDownloadRequested(QWebEngineDownloadRequest *request);
    // Tells the user how an accepted download goes, and where it ends up.
    void followDownload(QWebEngineDownloadRequest *request);
    void showOverlay(const QString &title, const QString &message);

    EditableContextMenuView *m_view = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    ShellBridge *m_bridge = nullptr;
    ErrorOverlay *m_overlay = nullptr;
    DownloadNotice *m_downloadNotice = nullptr;
    QString m_webUiUrl;
    bool m_readyEmitted = false;
    FirstLoad m_firstLoad = FirstLoad::Pending;
    QWebChannel *m_channel = nullptr;
    WebShellPage *m_page = nullptr;
    qint64 m_lastLoadStamp = 0;
    // A main-frame load has started and its document has not yet taken the old one's place.
    bool m_documentPending = false;
    // Each download the user was asked about, by the engine's id: where it goes, or
    // empty once refused or ended unsaved.
    QHash<quint32, QString> m_downloadTargets;
    QPointer<DownloadJob> m_download; // the one the notice tells of
    int m_downloadStallMs = DownloadJob::kStallMs;
    // Proxy sign-in of the current load: the proxies given credentials (asked again, they
    // refused them), and whether its failure waits for the user or was the user's cancel.
    QSet<QString> m_proxyFilledThisLoad;
    bool m_loadAwaitsProxy = false;
    bool m_loadProxyRefused = false;
    bool m_proxyRetryAfterLoad = false;
    bool m_loadRunning = false;
    QHash<QString, QPointer<ProxyLoginDialog>> m_proxyDialogs;
};
