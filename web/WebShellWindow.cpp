#include "web/WebShellWindow.h"

#include "bridge/ShellBridge.h"
#include "core/AppPaths.h"
#include "core/LogText.h"
#include "core/ProxyCredentials.h"
#include "core/ServiceSettings.h"
#include "core/ShellLog.h"
#include "platform/FileSystem.h"
#include "web/BridgeWindow.h"
#include "web/ChannelScript.h"
#include "web/DownloadJob.h"
#include "web/DownloadNotice.h"
#include "web/EditableContextMenuView.h"
#include "web/ErrorOverlay.h"
#include "web/FileDialogSizer.h"
#include "web/ProxyLoginDialog.h"
#include "web/ScreenFollower.h"
#include "web/WebShellPage.h"

#include <QAuthenticator>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include <algorithm>

namespace {

const QSize kWideSize(1756, 900);
const QSize kNarrowSize(1200, 900);
// The least room the web UI is laid out for.
const QSize kMinimumSize(960, 600);
// The engine's net::ERR_TOO_MANY_RETRIES.
constexpr int kTooManyRetries = -375;
const char kUserAgent[] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                          "(KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

QRect primaryAvailableArea()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

QString WebShellWindow::resolveWebUiUrl(const QString &defaultUrl, const QString &addressFilePath,
                                        const std::optional<QString> &variable)
{
    QString url = defaultUrl;
    // Read while the start waits: only a regular file, without waiting on anything else.
    std::string content;
    if (platform::readRegularFile(addressFilePath.toUtf8().toStdString(), 64 * 1024, &content)
        == platform::RegularFileRead::Read) {
        const QString fromFile = QString::fromUtf8(QByteArray::fromStdString(content)).trimmed();
        if (fromFile.startsWith(QLatin1String("http")))
            url = fromFile;
    }
    // The variable wins over the file and is taken as it is.
    if (variable)
        url = *variable;
    // The "/" closes the path: after it, a query or fragment would carry it instead.
    qsizetype pathEnd = url.size();
    for (const QChar mark : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = url.indexOf(mark);
        if (at >= 0 && at < pathEnd)
            pathEnd = at;
    }
    if (pathEnd == 0 || url.at(pathEnd - 1) != QLatin1Char('/'))
        url.insert(pathEnd, QLatin1Char('/'));
    return url;
}

QSize WebShellWindow::sizeForAvailableArea(const QSize &available)
{
    if (available.width() >= kWideSize.width() && available.height() >= kWideSize.height())
        return kWideSize;
    // On a smaller screen (or a larger scale) the narrow size would reach past the
    // available area and put the page's own title bar out of reach.
    if (available.isEmpty())
        return kNarrowSize;
    return kNarrowSize.boundedTo(available);
}

QPoint WebShellWindow::placeInArea(const QRect &area, const QSize &size)
{
    QRect frame(QPoint(0, 0), size);
    frame.moveCenter(area.center());
    if (area.isEmpty())
        return frame.topLeft();
    // Centred, then pushed inside: the top edge wins when the window is the larger.
    frame.moveRight(std::min(frame.right(), area.right()));
    frame.moveBottom(std::min(frame.bottom(), area.bottom()));
    frame.moveLeft(std::max(frame.left(), area.left()));
    frame.moveTop(std::max(frame.top(), area.top()));
    return frame.topLeft();
}

WebShellWindow::WebShellWindow(QWidget *parent, const ConsoleLog::Limits &consoleLimits)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    const QRect available = primaryAvailableArea();
    // Its size at start; the user may maximise it, and it keeps fitting its screen.
    const QSize start = sizeForAvailableArea(available.size());
    resize(start);
    setMinimumSize(kMinimumSize.boundedTo(start));
    new ScreenFollower(this);
    setWindowTitle(QStringLiteral("Quillon"));

    m_webUiUrl = resolveWebUiUrl(ServiceSettings::defaultWebUiUrl(),
                                 AppPaths::appFolder() + QStringLiteral("/files/web-ui-url.txt"),
                                 ServiceSettings::webUiUrlOverride());

    m_bridge = new ShellBridge(this);
    attachBridgeWindow(m_bridge, this);
    m_bridge->setWebUiUrl(m_webUiUrl);

    m_view = new EditableContextMenuView(this);
    createProfile();
    createPage(consoleLimits);
    buildLayout();
    connectPage();
    addRefreshKey();

    move(placeInArea(available, size()));

    loadWebUi();
}

void WebShellWindow::createProfile()
{
    m_profile = new QWebEngineProfile(QStringLiteral("VelmoraWebShell"), this);
    m_profile->setPersistentStoragePath(AppPaths::appDataFolder() + QStringLiteral("/webstore"));
    m_profile->setCachePath(AppPaths::cacheFolder() + QStringLiteral("/webcache"));
    m_profile->setHttpUserAgent(QString::fromLatin1(kUserAgent));
    QWebEngineSettings *settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, true);

    if (!addChannelScript(m_profile))
        appendShellLog(QStringLiteral("[bridge] qwebchannel.js 资源缺失，桥将不可用"));

    connect(m_profile, &QWebEngineProfile::downloadRequested, this, &WebShellWindow::onDownloadRequested);
}

void WebShellWindow::createPage(const ConsoleLog::Limits &consoleLimits)
{
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("shellBridge"), m_bridge);

    m_page = new WebShellPage(m_profile, this, m_webUiUrl, consoleLimits);
    m_page->setWebChannel(m_channel, QWebEngineScript::MainWorld);
    m_view->setPage(m_page);
    // The bridge serves the page's main frame only while it shows the web UI.
    const QPointer<QWebEnginePage> page(m_page);
    m_bridge->setPageUrlSource([page] { return page ? page->url() : QUrl(); });
}

void WebShellWindow::buildLayout()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    m_overlay = new ErrorOverlay(m_view);
    m_overlay->hide();
    m_downloadNotice = new DownloadNotice(m_view);
    new FileDialogSizer(this);
    connect(m_overlay, &ErrorOverlay::retryRequested, this, [this] {
        m_overlay->hide();
        // Asked to try again, a proxy whose sign-in was cancelled may ask once more.
        ProxyCredentials::session().reopenRefused();
        loadWebUi();
    });
    connect(m_overlay, &ErrorOverlay::minimiseRequested, this, &QWidget::showMinimized);
    connect(m_overlay, &ErrorOverlay::closeRequested, this, &QWidget::close);
    connect(m_overlay, &ErrorOverlay::maximiseToggleRequested, this, &WebShellWindow::toggleMaximised);
}

void WebShellWindow::connectPage()
{
    // A navigation the policy refuses ends as a stopped load; only a real failure
    // counts as one.
    connect(m_page, &QWebEnginePage::loadingChanged, this, &WebShellWindow::onLoadingChanged);
    // The new document's address shows as it takes the old one's place, before it runs
    // any script; a reload of the same address shows only at the load's end.
    connect(m_page, &QWebEnginePage::urlChanged, this, [this] {
        if (m_documentPending)
            onDocumentReplaced();
    });
    connect(m_view, &QWebEngineView::renderProcessTerminated, this, &WebShellWindow::onRenderProcessTerminated);
    connect(m_page, &QWebEnginePage::proxyAuthenticationRequired, this,
            [this](const QUrl &, QAuthenticator *authenticator, const QString &proxyHost) {
                onPageProxyChallenge(authenticator, proxyHost);
            });
    // The web UI has no sign-in of its own: a server challenge right after the proxy was
    // given credentials is the proxy turning them down (tinyproxy answers 401 there).
    // Left unanswered, it cancels the request.
    connect(m_page, &QWebEnginePage::authenticationRequired, this, [this] { onProxyTurnedDown(); });
    ProxyCredentials &proxies = ProxyCredentials::session();
    connect(&proxies, &ProxyCredentials::credentialsNeeded, this, &WebShellWindow::onProxyCredentialsNeeded);
    connect(&proxies, &ProxyCredentials::answered, this,
            [this](const QString &, bool given) { onProxyAnswered(given); });
    // A native request may have asked before this window existed.
    QTimer::singleShot(0, this, [this] {
        for (const QString &proxy : ProxyCredentials::session().waiting())
            onProxyCredentialsNeeded(proxy, false);
    });
}

void WebShellWindow::addRefreshKey()
{
    auto *refresh = new QShortcut(QKeySequence(QStringLiteral("Ctrl+F5")), this);
    refresh->setContext(Qt::WindowShortcut);
    connect(refresh, &QShortcut::activated, this, &WebShellWindow::forceRefresh);
}

WebShellWindow::~WebShellWindow()
{
    // The engine wants every page gone before its profile; the profile was created
    // first, so as a child it would otherwise die first. Popup pages are children of
    // the page and go with it.
    delete m_view;
    m_view = nullptr;
    m_overlay = nullptr;
    delete m_page;
    m_page = nullptr;
}

void WebShellWindow::loadWebUi()
{
    // A proxy that asked a native request for credentials is answered first: the engine
    // does not ask again for a proxy whose challenge it saw cancelled.
    if (!ProxyCredentials::session().waiting().isEmpty()) {
        appendShellLog(QStringLiteral("[proxy] load waits for the sign-in"));
        m_loadAwaitsProxy = true;
        return;
    }
    QUrl url(m_webUiUrl, QUrl::TolerantMode);
    QUrlQuery query(url);
    // Never the same address twice, even for two loads within one millisecond.
    m_lastLoadStamp = std::max(QDateTime::currentMSecsSinceEpoch(), m_lastLoadStamp + 1);
    query.addQueryItem(QStringLiteral("t"), QString::number(m_lastLoadStamp));
    url.setQuery(query);
    appendShellLog(QStringLiteral("[load] %1").arg(logAddress(url)));
    m_proxyFilledThisLoad.clear();
    m_loadAwaitsProxy = false;
    m_loadProxyRefused = false;
    m_proxyRetryAfterLoad = false;
    m_loadRunning = true;
    m_view->load(url);
}

void WebShellWindow::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    switch (info.status()) {
    case QWebEngineLoadingInfo::LoadSucceededStatus:
        if (m_documentPending)
            onDocumentReplaced();
        onLoadFinished(true);
        break;
    case QWebEngineLoadingInfo::LoadFailedStatus:
        if (m_documentPending)
            onDocumentReplaced();
        // Credentials the proxy turns down are not asked for again by the engine: it
        // retries them until it gives up with ERR_TOO_MANY_RETRIES.
        if (info.errorCode() == kTooManyRetries)
            onProxyTurnedDown();
        onLoadFinished(false);
        break;
    case QWebEngineLoadingInfo::LoadStartedStatus:
        m_documentPending = true;
        break;
    case QWebEngineLoadingInfo::LoadStoppedStatus:
        // Refused or given up: the old document stays, and so do its jobs.
        m_documentPending = false;
        break;
    }
}

void WebShellWindow::onLoadFinished(bool ok)
{
    appendShellLog(QStringLiteral("[loadFinished] ok=%1").arg(ok ? 1 : 0));
    m_loadRunning = false;
    if (m_firstLoad == FirstLoad::Pending)
        m_firstLoad = ok ? FirstLoad::Ready : FirstLoad::Failed;
    if (ok) {
        m_overlay->hide();
        if (!m_readyEmitted) {
            m_readyEmitted = true;
            Q_EMIT pageReady();
        }
        return;
    }
    if (m_loadAwaitsProxy && !ProxyCredentials::session().waiting().isEmpty()) {
        // The user's answer decides: credentials load the page again, a cancel fails it.
        appendShellLog(QStringLiteral("[proxy] load waits for the sign-in"));
        return;
    }
    if (m_proxyRetryAfterLoad) {
        m_overlay->hide();
        loadWebUi();
        return;
    }
    if (m_loadProxyRefused || m_loadAwaitsProxy) {
        showProxyRefused();
        return;
    }
    showOverlay(QStringLiteral("网络连接失败"), QStringLiteral("页面加载失败，请检查网络后重试"));
    Q_EMIT pageFailed();
    QTimer::singleShot(kNetworkDialogDelayMs, this, &WebShellWindow::showNetworkDialog);
}

void WebShellWindow::onPageProxyChallenge(QAuthenticator *authenticator, const QString &proxyHost)
{
    ProxyCredentials &proxies = ProxyCredentials::session();
    const QString proxy = ProxyCredentials::proxyName(proxyHost);
    // The engine asks with a fresh authenticator each time: asked again within one load,
    // the proxy refused what it was given.
    if (m_proxyFilledThisLoad.remove(proxy))
        proxies.rejected(proxy);
    // Left empty, the authenticator cancels the engine's request.
    switch (proxies.answer(proxy, authenticator, ProxyCredentials::Caller::Page)) {
    case ProxyCredentials::Answer::Filled:
        m_proxyFilledThisLoad.insert(proxy);
        break;
    case ProxyCredentials::Answer::Pending:
        m_loadAwaitsProxy = true;
        break;
    case ProxyCredentials::Answer::Refused:
        m_loadProxyRefused = true;
        break;
    }
}

void WebShellWindow::onProxyTurnedDown()
{
    if (m_proxyFilledThisLoad.isEmpty())
        return;
    for (const QString &proxy : std::as_const(m_proxyFilledThisLoad))
        ProxyCredentials::session().rejected(proxy);
    m_proxyFilledThisLoad.clear();
    m_loadAwaitsProxy = true;
}

void WebShellWindow::onProxyCredentialsNeeded(const QString &proxy, bool wrongBefore)
{
    if (m_proxyDialogs.value(proxy))
        return;
    // A window of its own, above the splash: the main window may not be shown yet.
    auto *dialog = new ProxyLoginDialog(proxy, wrongBefore, this);
    dialog->setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    m_proxyDialogs.insert(proxy, dialog);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        m_proxyDialogs.remove(dialog->proxy());
        if (result == QDialog::Accepted)
            ProxyCredentials::session().supply(dialog->proxy(), dialog->user(), dialog->password());
        else
            ProxyCredentials::session().refuse(dialog->proxy());
    });
    appendShellLog(QStringLiteral("[proxy] prompt for %1").arg(proxy));
    dialog->open();
}

void WebShellWindow::onProxyAnswered(bool given)
{
    if (!m_loadAwaitsProxy || !ProxyCredentials::session().waiting().isEmpty())
        return;
    if (m_loadRunning) {
        // The load's own end decides, so that its failure is not taken for the network's.
        m_proxyRetryAfterLoad = given;
        m_loadProxyRefused = !given;
        return;
    }
    m_loadAwaitsProxy = false;
    if (given) {
        m_overlay->hide();
        loadWebUi();
        return;
    }
    showProxyRefused();
}

void WebShellWindow::showProxyRefused()
{
    // Not the network: the proxy turned the page away without a sign-in.
    appendShellLog(QStringLiteral("[proxy] page refused by the proxy"));
    showOverlay(QStringLiteral("网络连接失败"),
                QStringLiteral("代理服务器拒绝了连接：没有登录代理服务器。请检查代理设置后重试"));
    Q_EMIT pageFailed();
}

void WebShellWindow::onDocumentReplaced()
{
    m_documentPending = false;
    m_bridge->endAllJobs(QStringLiteral("new document"));
}

void WebShellWindow::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status, int exitCode)
{
    appendShellLog(QStringLiteral("[web] renderer ended: status=%1 code=%2")
                       .arg(QString::number(int(status)), QString::number(exitCode)));
    m_documentPending = false;
    m_bridge->endAllJobs(QStringLiteral("renderer ended"));
    // Not a network matter: the headline says what happened.
    showOverlay(QStringLiteral("页面异常"), QStringLiteral("页面异常退出，请重试"));
}

void WebShellWindow::forceRefresh()
{
    appendShellLog(QStringLiteral("[refresh] Ctrl+F5 强制刷新"));
    m_profile->clearHttpCache();
    // A load that overlaps the clearing never finishes on this engine (it reports no
    // end of the clearing either), so the reload waits until the clearing has settled.
    QTimer::singleShot(kCacheSettleMs, this, [this] {
        if (QWebEnginePage *current = m_view->page())
            current->triggerAction(QWebEnginePage::ReloadAndBypassCache);
    });
}

void WebShellWindow::showNetworkDialog()
{
    appendShellLog(QStringLiteral("[netDialog] show"));
    // Heap and guards: the window may be gone when the nested loop returns.
    const QPointer<WebShellWindow> self(this);
    const QPointer<QMessageBox> box = new QMessageBox(this);
    box->setWindowTitle(QStringLiteral("Quillon"));
    box->setText(QStringLiteral("无法连接网络"));
    box->setInformativeText(QStringLiteral("请检查网络连接后重试。"));
    box->setIcon(QMessageBox::Warning);
    QPushButton *retry = box->addButton(QStringLiteral("重试"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("退出"), QMessageBox::RejectRole);
    // The one line of its text kept whole; the box would otherwise break it anywhere.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setMinimumWidth(informative->fontMetrics().horizontalAdvance(informative->text()) + 8);
    // Shown (and so sized) before its loop runs, then moved off the overlay's text;
    // the modality given first holds for the loop too.
    box->setWindowModality(Qt::ApplicationModal);
    box->show();
    box->move(networkDialogPlace(box->frameGeometry().size()));
    box->exec();
    if (!self || !box)
        return;
    const bool retryChosen = box->clickedButton() == retry;
    delete box.data();
    if (retryChosen) {
        appendShellLog(QStringLiteral("[netDialog] retry"));
        m_overlay->hide();
        loadWebUi();
        return;
    }
    appendShellLog(QStringLiteral("[netDialog] exit"));
    close();
}

QPoint WebShellWindow::networkDialogPlace(const QSize &dialog) const
{
    constexpr int kGap = 24;
    const QRect window = frameGeometry();
    QRect content = m_overlay->contentRect();
    content.moveTopLeft(m_overlay->mapToGlobal(content.topLeft()));
    const QScreen *screen = this->screen();
    const QRect area = screen ? screen->availableGeometry() : window;

    QRect place(QPoint(0, 0), dialog);
    place.moveCenter(QPoint(window.center().x(), 0));
    // Below the overlay's text and button, else above them, else as low as the screen allows.
    place.moveTop(content.bottom() + kGap);
    if (place.bottom() > std::min(window.bottom(), area.bottom())) {
        place.moveBottom(content.top() - kGap);
        if (place.top() < std::max(window.top(), area.top()))
            place.moveBottom(area.bottom());
    }
    place.moveRight(std::min(place.right(), area.right()));
    place.moveLeft(std::max(place.left(), area.left()));
    place.moveTop(std::max(place.top(), area.top()));
    return place.topLeft();
}

void WebShellWindow::onDownloadRequested(QWebEngineDownloadRequest *request)
{
    // The engine asks again for a download it resumes or restarts by itself; the user
    // answered for it once, and that answer stands.
    const auto earlier = m_downloadTargets.constFind(request->id());
    if (earlier != m_downloadTargets.constEnd()) {
        if (earlier->isEmpty()) {
            request->cancel();
            return;
        }
        const QFileInfo target(*earlier);
        request->setDownloadDirectory(target.absolutePath());
        request->setDownloadFileName(target.fileName());
        request->accept();
        return;
    }
    m_downloadTargets.insert(request->id(), QString());

    QString name = request->suggestedFileName();
    if (name.isEmpty())
        name = QStringLiteral("download");
    const QPointer<WebShellWindow> self(this);
    const QPointer<QWebEngineDownloadRequest> guarded(request);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存文件"), QDir(folder).filePath(name));
    if (!self || !guarded)
        return;
    if (path.isEmpty()) {
        request->cancel();
        return;
    }
    const QFileInfo target(path);
    request->setDownloadDirectory(target.absolutePath());
    request->setDownloadFileName(target.fileName());
    request->accept();
    followDownload(request);
}

void WebShellWindow::followDownload(QWebEngineDownloadRequest *request)
{
    // The notice tells of one download at a time: a newer one takes its place, and the
    // cancel stops the one it shows.
    if (m_download) {
        disconnect(m_download, nullptr, m_downloadNotice, nullptr);
        disconnect(m_downloadNotice, &DownloadNotice::cancelRequested, m_download, nullptr);
    }
    auto *job = new DownloadJob(request, m_downloadStallMs, this);
    m_download = job;
    m_downloadTargets.insert(request->id(), job->path());
    connect(job, &DownloadJob::progressed, m_downloadNotice, [this, job] {
        m_downloadNotice->showProgress(job->fileName(), job->receivedBytes(), job->totalBytes());
    });
    connect(m_downloadNotice, &DownloadNotice::cancelRequested, job, &Job::kill);
    const quint32 id = request->id();
    connect(job, &Job::done, this, [this, job, id] {
        job->deleteLater();
        const bool shown = m_download == job;
        const JobResult &result = job->result();
        if (!result.succeeded())
            m_downloadTargets.insert(id, QString());
        if (result.succeeded())
            appendShellLog(QStringLiteral("[download] saved"));
        else
            appendShellLog(QStringLiteral("[download] %1").arg(result.killed ? QStringLiteral("cancelled") : result.detail));
        if (!shown)
            return;
        if (result.succeeded())
            m_downloadNotice->showSaved(job->path());
        else if (result.killed)
            m_downloadNotice->showCancelled(job->fileName());
        else
            m_downloadNotice->showFailed(job->fileName(), result.detail);
    });
    m_downloadNotice->showProgress(job->fileName(), job->receivedBytes(), job->totalBytes());
    job->start();
}

void WebShellWindow::showOverlay(const QString &title, const QString &message)
{
    m_overlay->setTitle(title);
    m_overlay->setMessage(message);
    m_overlay->setGeometry(m_view->rect());
    m_overlay->raise();
    m_overlay->show();
    // Keys go to the overlay's retry, no longer to the page hidden behind it.
    m_overlay->setFocus();
}

void WebShellWindow::toggleMaximised()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}
