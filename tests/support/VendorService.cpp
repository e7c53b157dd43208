/*
 * Starts the service, learns its address from the first line it prints and then drives it with
 * JSON calls under /__control/. start() either runs python3 as a direct child or, with
 * ORVEX_HOST_PYTHON, asks the launcher, whose answer carries the same line. m_baseUrl is set only
 * after that line has been accepted; while it is empty, url() and call() give empty results and
 * isRunning() is false. The control methods pass their answers through successObject(), so an
 * answer without a zero code counts as a failure.
 */
#include "tests/support/VendorService.h"

#include "tests/support/HelperProcess.h"
#include "tests/support/SourceTree.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>


namespace {
constexpr int kStartTimeoutMs = 10000;
constexpr int kCallTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 5000;
// An array rather than a pointer, because start() takes the prefix length from sizeof: 11 bytes
// with the closing zero, so 10 characters.
constexpr char kListening[] = "LISTENING ";

QByteArray jsonText(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Gives the parsed answer only when its code is 0, otherwise an empty object. A success holds at
// least "code", so callers can test isEmpty(). The default of -1 makes a code that is no number,
// such as the string "0", a failure too.
QJsonObject successObject(const QByteArray &answer)
{
    const QJsonObject object = QJsonDocument::fromJson(answer).object();
    if (!object.contains(QStringLiteral("code")) || object.value(QStringLiteral("code")).toInt(-1) != 0)
        return QJsonObject();
    return object;
}
} // namespace

VendorService::VendorService(QObject *parent)
    : QObject(parent)
{
}

VendorService::~VendorService()
{
    stop();
}

namespace {

#ifdef ORVEX_HOST_PYTHON
// A Windows program under Wine cannot read the output of a host program it starts:
// the service is started by a launcher on the host (tests/support/service_launcher.py,
// run by the test runner, its address in ORVEX_SERVICE_LAUNCHER).
QJsonObject launcherCall(const QString &name, const QJsonObject &payload, int timeoutMs)
{
    const QString base = QString::fromLocal8Bit(qgetenv("ORVEX_SERVICE_LAUNCHER"));
    if (base.isEmpty())
        return {};
    QNetworkAccessManager manager;
    // Keeps a proxy configured for the application or the system out of the way of this call.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(base + QLatin1Char('/') + name));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = manager.post(request, jsonText(payload));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A reply that has already finished will not quit the loop again, so entering it would only
    // wait for the timer.
    if (!reply->isFinished())
        loop.exec();
    const QJsonObject answer = reply->isFinished() && reply->error() == QNetworkReply::NoError
                                   ? QJsonDocument::fromJson(reply->readAll()).object()
                                   : QJsonObject();
    delete reply;
    return answer;
}
#endif

} // namespace

// With the launcher, Z:\home\a becomes /home/a, and C:\temp\a becomes the value of WINEPREFIX
// followed by /drive_c/temp/a. Other paths only get forward slashes.
QString VendorService::hostPath(const QString &path)
{
#ifdef ORVEX_HOST_PYTHON
    // Drive Z: is the host's root, drive C: the prefix's.
    const QString clean = QDir::fromNativeSeparators(path);
    if (clean.startsWith(QLatin1String("Z:/"), Qt::CaseInsensitive))
        return clean.mid(2);
    if (clean.startsWith(QLatin1String("C:/"), Qt::CaseInsensitive))
        return QString::fromLocal8Bit(qgetenv("WINEPREFIX")) + QStringLiteral("/drive_c") + clean.mid(2);
    return clean;
#else
    return path;
#endif
}

// exitCode and output are written only when true is returned. A false says nothing about the
// program's own result: it means that no answer with an exit code arrived.
bool VendorService::runOnHost(const QString &program, const QStringList &arguments, int timeoutMs, int &exitCode,
                              QString &output)
{
#ifdef ORVEX_HOST_PYTHON
    // The launcher gets its limit in whole seconds, and the call waits 5 s longer so that its
    // answer can still arrive: 30000 ms gives a limit of 30 and a wait of 35000 ms.
    const QJsonObject done = launcherCall(QStringLiteral("run"),
                                          QJsonObject{{QStringLiteral("program"), program},
                                                      {QStringLiteral("args"), QJsonArray::fromStringList(arguments)},
                                                      {QStringLiteral("timeout"), timeoutMs / 1000}},
                                          timeoutMs + 5000);
    if (!done.contains(QStringLiteral("exitCode")))
        return false;
    exitCode = done.value(QStringLiteral("exitCode")).toInt();
    output = done.value(QStringLiteral("output")).toString();
    return true;
#else
    Q_UNUSED(program);
    Q_UNUSED(arguments);
    Q_UNUSED(timeoutMs);
    Q_UNUSED(exitCode);
    Q_UNUSED(output);
    return false;
#endif
}

bool VendorService::start(const QString &rootDir, bool https, quint16 port)
{
    // A second start() replaces the running service, and the address and certificate of the
    // earlier one are dropped with it.
    stop();
    // --stop-on-stdin-eof: "python3" may be a wrapper script that does not pass
    // signals on, but the end of the input pipe always reaches the server.
    QStringList args{QStringLiteral("--port"), QString::number(port), QStringLiteral("--stop-on-stdin-eof")};
    if (!rootDir.isEmpty())
        args << QStringLiteral("--root") << rootDir;
    if (https) {
        // The folder is a member because the certificate must outlive this call: clients read it
        // until stop() removes the folder.
        m_certificateFolder = std::make_unique<QTemporaryDir>();
        if (!m_certificateFolder->isValid())
            return false;
        m_certificateFile = m_certificateFolder->filePath(QStringLiteral("cert.pem"));
        args << QStringLiteral("--https") << QStringLiteral("--cert-out") << hostPath(m_certificateFile);
    }

    QByteArray line;
#ifdef ORVEX_HOST_PYTHON
    // The value follows its option, so the entry after --root is the one to turn into a host path.
    if (!rootDir.isEmpty())
        args[args.indexOf(QStringLiteral("--root")) + 1] = hostPath(rootDir);
    const QJsonObject started =
        launcherCall(QStringLiteral("start"), QJsonObject{{QStringLiteral("args"), QJsonArray::fromStringList(args)}},
                     kStartTimeoutMs);
    // A failed launcher call gives an empty object, hence id 0 and an empty line. The prefix check
    // below then fails, and stop() has no service to ask the launcher about.
    m_launchId = started.value(QStringLiteral("id")).toInt();
    line = started.value(QStringLiteral("line")).toString().toUtf8();
#else
    args.prepend(sourceTreePath(QStringLiteral("tools/vendor_service/vendor_service.py")));
    m_process = new QProcess(this);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(QStringLiteral("python3"), args);
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        stop();
        return false;
    }
    // One deadline covers the whole wait. waitForReadyRead() returns for any new data, even part
    // of a line, so each round gets only the time left: after 3 s, at most 7000 ms.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_process->canReadLine()) {
        if (deadline.hasExpired()
            || !m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            stop();
            return false;
        }
    }
    line = m_process->readLine().trimmed();
#endif
    if (!line.startsWith(kListening)) {
        stop();
        return false;
    }
    m_baseUrl = QString::fromUtf8(line.mid(int(sizeof(kListening) - 1)));
    while (m_baseUrl.endsWith(QLatin1Char('/')))
        m_baseUrl.chop(1);
    return !m_baseUrl.isEmpty();
}

void VendorService::stop()
{
    // Cleared before the service is ended, so isRunning() is false and call() sends nothing from
    // here on, even if ending it takes a while.
    m_baseUrl.clear();
    m_certificateFile.clear();
    m_certificateFolder.reset();
#ifdef ORVEX_HOST_PYTHON
    if (m_launchId > 0)
        launcherCall(QStringLiteral("stop"), QJsonObject{{QStringLiteral("id"), m_launchId}}, 2 * kStopTimeoutMs);
    m_launchId = 0;
#endif
    // m_process is still null when the first start() calls stop(), and stays null where the
    // launcher starts the service.
    endHelperProcess(m_process, kStopTimeoutMs);
}

bool VendorService::isRunning() const
{
#ifdef ORVEX_HOST_PYTHON
    return m_launchId > 0 && !m_baseUrl.isEmpty();
#else
    return m_process && m_process->state() == QProcess::Running && !m_baseUrl.isEmpty();
#endif
}

QString VendorService::baseUrl() const
{
    return m_baseUrl;
}

QUrl VendorService::url(const QString &pathAndQuery) const
{
    if (m_baseUrl.isEmpty())
        return QUrl();
    // Tolerant parsing accepts characters that a strict URL would not, such as a space in the
    // path, and encodes them.
    return QUrl(m_baseUrl + pathAndQuery, QUrl::TolerantMode);
}

bool VendorService::setFault(const QString &path, const QJsonArray &rules)
{
    return post(QStringLiteral("fault"),
                QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("rules"), rules}});
}

bool VendorService::setAnswer(const QString &path, int status, const QByteArray &body,
                              const QByteArray &contentType)
{
    // Base64 keeps any body byte for byte.
    return post(QStringLiteral("answer"),
                QJsonObject{{QStringLiteral("path"), path},
                            {QStringLiteral("status"), status},
                            {QStringLiteral("bodyBase64"), QString::fromLatin1(body.toBase64())},
                            {QStringLiteral("contentType"), QString::fromUtf8(contentType)}});
}

bool VendorService::reset()
{
    return !successObject(call("POST", QStringLiteral("/__control/reset"))).isEmpty();
}

// An empty array can mean that nothing was recorded or that the call failed.
QJsonArray VendorService::requests(const QString &path) const
{
    QString target = QStringLiteral("/__control/requests");
    // Encoding keeps characters of the path from being read as part of the query: /a&b is sent as
    // %2Fa%26b.
    if (!path.isEmpty())
        target += QStringLiteral("?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path));
    return successObject(call("GET", target)).value(QStringLiteral("requests")).toArray();
}

bool VendorService::post(const QString &name, const QJsonObject &payload) const
{
    return !successObject(call("POST", QStringLiteral("/__control/") + name, jsonText(payload)))
                .isEmpty();
}

// Sends one request and waits for it in a local event loop, so timers and slots of this thread can
// run before it returns. The result is empty on a failure or a timeout, and also for an empty
// body.
QByteArray VendorService::call(const QByteArray &verb, const QString &pathAndQuery,
                               const QByteArray &body) const
{
    if (m_baseUrl.isEmpty())
        return QByteArray();
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url(pathAndQuery));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply *reply = manager.sendCustomRequest(request, verb, body);
    // The HTTPS mode uses a certificate made at start; nothing to verify it against.
    connect(reply, &QNetworkReply::sslErrors, reply, [reply] { reply->ignoreSslErrors(); });

    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kCallTimeoutMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    QByteArray answer;
    // An HTTP error status such as 404 sets error() as well, so its body is not returned.
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        answer = reply->readAll();
    else
        reply->abort();
    // The manager owns the reply and is destroyed at the end of this scope; deleting the reply
    // first takes it off the manager's children.
    delete reply;
    return answer;
}
