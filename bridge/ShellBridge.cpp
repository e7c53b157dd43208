/*
 * Receives the web UI's calls, checks the calling page through admit and passes each on to the
 * window, the system browser, the log uploader or one of the two job tables. A refused call
 * returns an empty string, 0 or false, or simply does nothing. Results travel back as return
 * values, except that the progress and end of layout jobs arrive as signals. The window, the page
 * address source and the web UI address are set after construction. Simple queries such as
 * appVersion and canFileIo answer without the check.
 */
#include "bridge/ShellBridge.h"

#include "bridge/DeviceMac.h"
#include "bridge/ExternalOpener.h"
#include "bridge/LayoutErrorTexts.h"
#include "bridge/LogUploader.h"
#include "bridge/WebUiOrigin.h"
#include "bridge/WindowControl.h"
#include "core/ClientVersion.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "exchange/FileExchangeJobs.h"
#include "layout/LayoutJobs.h"
#include "platform/WindowDrag.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// A chunk index as the page sent it: a number that is a whole non-negative int, or -1,
// which every chunk read answers with an empty string. The channel would read 1e20,
// null, "abc" or {} as 0, that is the first chunk.
int chunkIndex(const QJsonValue &index)
{
    if (!index.isDouble())
        return -1;
    const double value = index.toDouble();
    // Written as !(value >= 0) so that NaN is refused too. The range is checked before the cast,
    // as converting a double outside int's range is undefined. 3.0 gives 3; 2.5 differs from its
    // floor 2 and gives -1.
    if (!(value >= 0) || value > std::numeric_limits<int>::max() || value != std::floor(value))
        return -1;
    return int(value);
}

} // namespace

// The device identifier is chosen once and kept for the bridge's lifetime. Both job tables are
// child objects of the bridge, while the uploader is only referenced and must outlive it.
ShellBridge::ShellBridge(QObject *parent, const BridgeTimings &timings)
    : QObject(parent)
    , m_mac(selectDeviceMac())
    , m_layoutJobs(new LayoutJobs(this, timings.layout))
    , m_fileExchangeJobs(new FileExchangeJobs(this, timings.fileExchange))
    , m_logUploader(timings.logUploader ? *timings.logUploader : LogUploader::instance())
{
    // Stages pass through unchanged; the end is translated below, because the page gets a text and
    // not a LayoutResult.
    connect(m_layoutJobs, &LayoutJobs::prepStage, this, &ShellBridge::prepStage);
    // The page's text for the end, and the log line of what the page was told.
    connect(m_layoutJobs, &LayoutJobs::prepFinished, this, [this](const QString &jobId, const LayoutResult &result) {
        const QString error = layoutErrorText(result);
        appendShellLog(QStringLiteral("[prep] finished id=%1 ok=%2 engine=%3 err=%4")
                           .arg(jobId, result.ok() ? QStringLiteral("1") : QStringLiteral("0"), logText(result.engine),
                                logText(error)));
        Q_EMIT prepFinished(jobId, result.ok(), error);
    });
    m_layoutJobs->sweepLayoutDirs();
    m_fileExchangeJobs->sweepLeftoverSaves();
}

// The job tables are children, which QObject deletes only after this body, so both are still alive
// here.
ShellBridge::~ShellBridge()
{
    // Layout jobs first (their processes are stopped), then the file-exchange jobs.
    m_layoutJobs->cleanupAll();
    m_fileExchangeJobs->cleanupAll();
}

void ShellBridge::endAllJobs(const QString &reason)
{
    // Both calls are made before either count is tested, so that a family without jobs never keeps
    // the other from being ended.
    const int layoutJobs = m_layoutJobs->endAll();
    const int fileJobs = m_fileExchangeJobs->endAll();
    if (layoutJobs == 0 && fileJobs == 0)
        return;
    appendShellLog(QStringLiteral("[bridge] page gone (%1): ended %2 layout jobs, %3 file jobs")
                       .arg(reason, QString::number(layoutJobs), QString::number(fileJobs)));
}

void ShellBridge::setWindow(std::shared_ptr<WindowControl> window)
{
    m_window = std::move(window);
}

void ShellBridge::setPageUrlSource(std::function<QUrl()> currentPageUrl)
{
    m_currentPageUrl = std::move(currentPageUrl);
}

void ShellBridge::setWebUiUrl(const QString &webUiUrl)
{
    m_webUiUrl = webUiUrl;
}

// Asks for the page's address on every call, since the page may have navigated since the last one.
// The method name serves only the log line.
bool ShellBridge::admit(const char *method) const
{
    // A bridge that was never given a page has no caller to check (it is not
    // published); the window gives the source right after creating the bridge.
    if (!m_currentPageUrl)
        return true;
    const QString address = m_currentPageUrl().toString();
    if (belongsToWebUi(address, m_webUiUrl))
        return true;
    appendShellLog(QStringLiteral("[bridge] refused %1 from %2").arg(QLatin1String(method), logAddress(address)));
    return false;
}

QString ShellBridge::mac() const
{
    return m_mac;
}

QString ShellBridge::appVersion() const
{
    return QString::fromLatin1(kClientVersion);
}

void ShellBridge::minimize()
{
    // admit is asked first, so a foreign page's call is logged even when no window is set.
    if (!admit("minimize") || !m_window)
        return;
    m_window->minimize();
}

void ShellBridge::closeWindow()
{
    if (!admit("closeWindow") || !m_window)
        return;
    // The local copy keeps the window object alive until close returns, even if closing destroys
    // this bridge and its m_window. Nothing after the call may touch a member.
    const std::shared_ptr<WindowControl> window = m_window;
    window->close();
}

bool ShellBridge::copyToClipboard(const QString &text)
{
    if (!admit("copyToClipboard"))
        return false;
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    return true;
}

// An address without a scheme, such as "example", has an empty scheme and is blocked like any
// other that is not http or https.
void ShellBridge::openExternal(const QString &url)
{
    if (!admit("openExternal"))
        return;
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString scheme = parsed.scheme().toLower();
    if (!isWebScheme(scheme)) {
        appendShellLog(QStringLiteral("[bridge.openExternal] blocked scheme=%1").arg(logText(scheme)));
        return;
    }
    appendShellLog(QStringLiteral("[bridge.openExternal] %1").arg(logAddress(url)));
    openInSystemBrowser(parsed);
}

// Opens the address directly through Qt instead of openInSystemBrowser, so that it can report
// whether the system accepted it. No browser window is raised afterwards.
QString ShellBridge::openExternalDiag(const QString &url)
{
    if (!admit("openExternalDiag"))
        return {};
    const QUrl parsed(url, QUrl::TolerantMode);
    // Only web addresses are handed over; any other counts as a failed hand-over.
    const bool ok = isWebScheme(parsed.scheme()) && takeBrowserHandOver(parsed)
        && QDesktopServices::openUrl(parsed);
    // For "mailto:x" the answer is "ok=0 valid=1 scheme=mailto url=mailto:x": well formed, but not
    // handed over.
    return QStringLiteral("ok=%1 valid=%2 scheme=%3 url=%4")
        .arg(ok ? 1 : 0)
        .arg(parsed.isValid() ? 1 : 0)
        .arg(parsed.scheme(), parsed.toString());
}

void ShellBridge::startWindowDrag()
{
    if (!admit("startWindowDrag") || !m_window)
        return;
    // True means the native move has begun; starting Qt's move as well would begin a second one.
    if (platform::startNativeWindowDrag(m_window->nativeHandle()))
        return;
    // Without a native move call Qt's own system move does the same from the cursor.
    m_window->startSystemMove();
}

// Looks only for the script resource; it does not start anything or check that a layout engine is
// installed.
bool ShellBridge::canPreparePagemap() const
{
    return QFile::exists(LayoutJobs::scriptResource());
}

QString ShellBridge::prepBegin(const QString &fileName)
{
    if (!admit("prepBegin"))
        return {};
    return m_layoutJobs->prepBegin(fileName);
}

bool ShellBridge::prepAppend(const QString &jobId, const QString &chunkBase64)
{
    if (!admit("prepAppend"))
        return false;
    return m_layoutJobs->prepAppend(jobId, chunkBase64);
}

// The return value covers only the start. The outcome comes later through prepFinished, with
// prepStage reporting progress before it.
bool ShellBridge::prepStart(const QString &jobId)
{
    if (!admit("prepStart"))
        return false;
    return m_layoutJobs->prepStart(jobId);
}

QString ShellBridge::prepTakePagemap(const QString &jobId) const
{
    if (!admit("prepTakePagemap"))
        return {};
    return m_layoutJobs->prepTakePagemap(jobId);
}

QString ShellBridge::prepEngine(const QString &jobId) const
{
    if (!admit("prepEngine"))
        return {};
    return m_layoutJobs->prepEngine(jobId);
}

// A refused page gets 0, so a loop over the count reads nothing.
int ShellBridge::prepDocxChunkCount(const QString &jobId, int chunkSize) const
{
    if (!admit("prepDocxChunkCount"))
        return 0;
    return m_layoutJobs->prepDocxChunkCount(jobId, chunkSize);
}

QString ShellBridge::prepDocxChunk(const QString &jobId, const QJsonValue &index, int chunkSize) const
{
    if (!admit("prepDocxChunk"))
        return {};
    // The raw JSON value is checked here because the job table takes a plain int; "2" or 2.5
    // becomes -1 and reads nothing.
    return m_layoutJobs->prepDocxChunk(jobId, chunkIndex(index), chunkSize);
}

void ShellBridge::prepCleanup(const QString &jobId)
{
    if (!admit("prepCleanup"))
        return;
    m_layoutJobs->prepCleanup(jobId);
}

// A constant yes, by which the page can tell that the prop methods are available.
bool ShellBridge::canFileIo() const
{
    return true;
}

QString ShellBridge::propPickOpen()
{
    if (!admit("propPickOpen"))
        return {};
    return m_fileExchangeJobs->propPickOpen();
}

int ShellBridge::propChunkCount(const QString &jobId, int chunkSize) const
{
    if (!admit("propChunkCount"))
        return 0;
    return m_fileExchangeJobs->propChunkCount(jobId, chunkSize);
}

// Takes the index as raw JSON for the same reason as prepDocxChunk: a malformed one must not read
// as chunk 0.
QString ShellBridge::propReadChunk(const QString &jobId, const QJsonValue &index, int chunkSize) const
{
    if (!admit("propReadChunk"))
        return {};
    return m_fileExchangeJobs->propReadChunk(jobId, chunkIndex(index), chunkSize);
}

QString ShellBridge::propBeginSave(const QString &openJobId, const QString &fileName)
{
    if (!admit("propBeginSave"))
        return {};
    return m_fileExchangeJobs->propBeginSave(openJobId, fileName);
}

QString ShellBridge::propBeginSaveToDesktop(const QString &fileName)
{
    if (!admit("propBeginSaveToDesktop"))
        return {};
    return m_fileExchangeJobs->propBeginSaveToDesktop(fileName);
}

// False can mean a refused page as well as a chunk that was not accepted; only the refusal is
// logged here.
bool ShellBridge::propAppendSave(const QString &saveJobId, const QString &chunkBase64)
{
    if (!admit("propAppendSave"))
        return false;
    return m_fileExchangeJobs->propAppendSave(saveJobId, chunkBase64);
}

QString ShellBridge::propFinishSave(const QString &saveJobId)
{
    if (!admit("propFinishSave"))
        return {};
    return m_fileExchangeJobs->propFinishSave(saveJobId);
}

void ShellBridge::propCleanup(const QString &jobId)
{
    if (!admit("propCleanup"))
        return;
    m_fileExchangeJobs->propCleanup(jobId);
}

// The identifier sent is the bridge's own, not one the page supplies. Passing this as owner makes
// the request's network manager a child of the bridge, so an upload still running ends when the
// bridge is destroyed.
void ShellBridge::uploadLog(const QString &reason, const QString &token)
{
    if (!admit("uploadLog"))
        return;
    m_logUploader.upload(reason, token, m_mac, this);
}
