#include "web/DownloadJob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

DownloadJob::DownloadJob(QWebEngineDownloadRequest *request, int stallMs, QObject *parent)
    : Job(parent)
    , m_request(request)
    , m_fileName(request->downloadFileName())
    , m_path(QDir(request->downloadDirectory()).filePath(request->downloadFileName()))
{
    const QFileInfo before(m_path);
    m_existedBefore = before.exists();
    m_modifiedBefore = before.lastModified();
    m_stall.setSingleShot(true);
    m_stall.setInterval(stallMs);
    connect(&m_stall, &QTimer::timeout, this, [this] { fail(stallText()); });
}

qint64 DownloadJob::receivedBytes() const
{
    return m_request ? m_request->receivedBytes() : m_received;
}

qint64 DownloadJob::totalBytes() const
{
    return m_request ? m_request->totalBytes() : m_total;
}

void DownloadJob::doStart()
{
    if (!m_request) {
        fail(reasonText(QWebEngineDownloadRequest::NoReason));
        return;
    }
    connect(m_request, &QWebEngineDownloadRequest::receivedBytesChanged, this, &DownloadJob::onBytes);
    connect(m_request, &QWebEngineDownloadRequest::totalBytesChanged, this, &DownloadJob::onBytes);
    connect(m_request, &QWebEngineDownloadRequest::stateChanged, this, &DownloadJob::onStateChanged);
    // A broken transfer shows here even while the engine quietly starts it over.
    connect(m_request, &QWebEngineDownloadRequest::interruptReasonChanged, this, [this] {
        if (m_request && m_request->interruptReason() != QWebEngineDownloadRequest::NoReason)
            fail(reasonText(m_request->interruptReason()));
    });
    // The engine may delete the request; a download without one has ended somehow.
    connect(m_request, &QObject::destroyed, this, [this] { fail(reasonText(QWebEngineDownloadRequest::NoReason)); });
    m_stall.start();
    onStateChanged(m_request->state());
}

void DownloadJob::onBytes()
{
    if (!m_request)
        return;
    if (m_request->receivedBytes() != m_received)
        m_stall.start();
    m_received = m_request->receivedBytes();
    m_total = m_request->totalBytes();
    Q_EMIT progressed();
}

void DownloadJob::onStateChanged(QWebEngineDownloadRequest::DownloadState state)
{
    switch (state) {
    case QWebEngineDownloadRequest::DownloadRequested:
    case QWebEngineDownloadRequest::DownloadInProgress:
        return;
    case QWebEngineDownloadRequest::DownloadCompleted:
        m_stall.stop();
        m_received = m_request->receivedBytes();
        m_total = m_request->totalBytes();
        finishWith(Saved);
        return;
    case QWebEngineDownloadRequest::DownloadCancelled:
        // Not asked for by us: the engine gave up by itself.
        fail(reasonText(m_request->interruptReason()));
        return;
    case QWebEngineDownloadRequest::DownloadInterrupted:
        // The engine would try to resume, unseen; the user hears of it now instead.
        fail(reasonText(m_request->interruptReason()));
        return;
    }
}

void DownloadJob::fail(const QString &reason)
{
    if (!canFinish())
        return;
    abandon();
    finishWith(Failed, reason);
}

void DownloadJob::doKill()
{
    abandon();
}

void DownloadJob::abandon()
{
    m_stall.stop();
    if (m_request) {
        disconnect(m_request, nullptr, this, nullptr);
        m_request->cancel();
    }
    // The engine removes its partial file on a cancel, except of a transfer that was
    // already interrupted; what is left of it goes here. The path is ours: the user
    // chose it for this download, and what it holds now is what this download wrote.
    const QFileInfo target(m_path);
    if (target.isFile() && !target.isSymLink() && (!m_existedBefore || target.lastModified() != m_modifiedBefore))
        QFile::remove(m_path);
    const QString partial = m_path + QStringLiteral(".crdownload");
    if (QFileInfo(partial).isFile() && !QFileInfo(partial).isSymLink())
        QFile::remove(partial);
}

QString DownloadJob::stallText()
{
    return QStringLiteral("网络长时间没有响应");
}

QString DownloadJob::reasonText(QWebEngineDownloadRequest::DownloadInterruptReason reason)
{
    using R = QWebEngineDownloadRequest;
    // The engine passes on reasons that Qt's list leaves out.
    constexpr int kServerContentLengthMismatch = 38;
    constexpr int kServerCrossOriginRedirect = 39;
    if (int(reason) == kServerContentLengthMismatch)
        return QStringLiteral("服务器发来的文件不完整");
    if (int(reason) == kServerCrossOriginRedirect)
        return QStringLiteral("服务器出错");
    switch (reason) {
    case R::FileAccessDenied:
        return QStringLiteral("没有写入该文件夹的权限");
    case R::FileNoSpace:
        return QStringLiteral("磁盘空间不足");
    case R::FileNameTooLong:
        return QStringLiteral("文件名太长");
    case R::FileTooLarge:
        return QStringLiteral("文件太大");
    case R::FileVirusInfected:
    case R::FileBlocked:
    case R::FileSecurityCheckFailed:
        return QStringLiteral("文件被系统的安全设置拦截");
    case R::FileTooShort:
    case R::FileHashMismatch:
        return QStringLiteral("下载的文件不完整");
    case R::FileFailed:
    case R::FileTransientError:
        return QStringLiteral("文件无法写入");
    case R::NetworkTimeout:
        return QStringLiteral("网络超时");
    case R::NetworkDisconnected:
        return QStringLiteral("网络连接已断开");
    case R::NetworkFailed:
    case R::NetworkInvalidRequest:
        return QStringLiteral("网络连接中断");
    case R::NetworkServerDown:
    case R::ServerUnreachable:
        return QStringLiteral("无法连接服务器");
    case R::ServerFailed:
    case R::ServerBadContent:
        return QStringLiteral("服务器出错");
    case R::ServerUnauthorized:
    case R::ServerForbidden:
        return QStringLiteral("服务器拒绝了下载");
    case R::ServerCertProblem:
        return QStringLiteral("服务器证书无效");
    case R::UserCanceled:
    case R::NoReason:
        break;
    }
    return QStringLiteral("下载中断");
}
