/*
 * Writes an nginx configuration into a temporary folder, starts nginx on it behind a bash watcher
 * and reports success once the port accepts a connection. start() ends an earlier run, makes a new
 * folder, adds a certificate for the TLS protocols and then lets launch() try up to five ports.
 * launch() records the port that baseUrl() reads, and stop() ends the process and sets the port
 * back to 0. The folder outlives stop(), so both logs stay readable until a later start() replaces
 * it or the object goes.
 */
#include "tests/support/NginxServer.h"

#include "tests/support/HelperProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPortAttempts = 5;

// Listening on port 0 makes the system pick a free port. The listener closes on return, which
// nginx needs in order to bind the number itself; 0 means that no port could be had.
quint16 freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString configuration(const NginxServer::Options &options, const QString &dir, quint16 port)
{
    const bool tls = options.protocol != NginxServer::Protocol::Http1;
    QString listen = QStringLiteral("127.0.0.1:%1").arg(port);
    if (tls)
        listen += QStringLiteral(" ssl");
    if (options.protocol == NginxServer::Protocol::Https2)
        listen += QStringLiteral(" http2");
    QString content = QStringLiteral("root \"%1\";").arg(options.root);
    // A location with "=" matches that exact path alone, and everything else comes from the root.
    // Without proxy_intercept_errors the upstream's 418 would go to the client as it is, and
    // error_page would not send it to @reset.
    for (const QString &path : options.upstreamPaths) {
        content += QStringLiteral(R"(
        location = "%1" {
            proxy_pass http://127.0.0.1:%2;
            proxy_buffering off;
            proxy_force_ranges on;
            proxy_intercept_errors on;
            error_page 418 = @reset;
        })")
                       .arg(path)
                       .arg(options.upstream);
    }
    content += QStringLiteral("\n        location @reset { return 444; }");
    const QString certificate = tls ? QStringLiteral(R"(ssl_certificate "%1/cert.pem";
        ssl_certificate_key "%1/key.pem";
        ssl_protocols TLSv1.2 TLSv1.3;)")
                                          .arg(dir)
                                    : QString();
    // Run as root (as CI does), nginx would hand its workers to "nobody", who may not
    // read the test's private folders.
#ifdef Q_OS_UNIX
    const QString user = geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
#else
    const QString user;
#endif
    // The arg() with several strings fills all places in one pass, so a "%2" inside a path or the
    // content is not taken for a place.
    return user + QStringLiteral(R"(worker_processes 1;
pid "%1/nginx.pid";
error_log "%1/error.log" info;
events { worker_connections 1024; }
http {
    default_type application/octet-stream;
    log_format orvex '$uri $status $server_protocol $connection $connection_requests $http_range $msec';
    access_log "%1/access.log" orvex;
    client_body_temp_path "%1/tmp/body";
    proxy_temp_path "%1/tmp/proxy";
    fastcgi_temp_path "%1/tmp/fastcgi";
    uwsgi_temp_path "%1/tmp/uwsgi";
    scgi_temp_path "%1/tmp/scgi";
    sendfile on;
    tcp_nodelay on;
    keepalive_requests %2;
    keepalive_timeout 60s;
    server {
        listen %3;
        server_name localhost;
        %4
        %5
    }
}
)")
        .arg(dir, QString::number(options.keepaliveRequests), listen, certificate, content);
}

bool makeCertificate(const QString &dir)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"), QStringLiteral("-out"),
                   dir + QStringLiteral("/cert.pem"), QStringLiteral("-days"), QStringLiteral("7"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
    // waitForFinished() is also false when openssl could not be started; after a crash the exit
    // code means nothing, hence the check of the exit status.
    return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::program()
{
    // The sbin folders are named because an ordinary user's PATH often lacks them; the PATH is
    // searched only when neither holds nginx.
    const QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"),
                                                                                   QStringLiteral("/usr/local/sbin")});
    return found.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nginx")) : found;
}

bool NginxServer::start(const Options &options)
{
    stop();
    if (program().isEmpty())
        return false;
    // Assigning the new folder deletes the earlier one with its logs, so the stop() above has to
    // come first, while nginx may still use it.
    m_dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvex-nginx-XXXXXX"));
    // nginx makes the last level of its temporary paths itself but not their parent, so tmp has to
    // exist before it starts.
    if (!m_dir->isValid() || !QDir().mkpath(m_dir->filePath(QStringLiteral("tmp"))))
        return false;
    m_tls = options.protocol != Protocol::Http1;
    if (m_tls && !makeCertificate(m_dir->path()))
        return false;
    // Another program may take the free port between the look and nginx's bind.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        const quint16 port = freePort();
        if (port != 0 && launch(options, port))
            return true;
    }
    return false;
}

bool NginxServer::launch(const Options &options, quint16 port)
{
    const QString dir = m_dir->path();
    QFile config(dir + QStringLiteral("/nginx.conf"));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || config.write(configuration(options, dir, port).toUtf8()) < 0)
        return false;
    // Closing writes out QFile's buffer, so that nginx finds the whole configuration when it
    // starts.
    config.close();
    // What an earlier try on another port wrote must not end this one's wait.
    QFile::remove(dir + QStringLiteral("/error.log"));

    // nginx has no way to notice that its owner is gone: a shell in front of it ends it
    // when its standard input closes, or after the time limit.
    const QString script = QStringLiteral(
        "\"$0\" -p \"$1\" -c \"$1/nginx.conf\" -e \"$1/error.log\" -g 'daemon off;' & n=$!\n"
        "trap 'kill -TERM $n 2>/dev/null; wait $n' EXIT\n"
        "read -r -t \"$2\" _ || true\n");
    m_process = new QProcess;
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    // In the script $0, $1 and $2 are the program, the folder and the seconds. When read returns,
    // at the end of input or after the limit, the shell exits, and its EXIT trap ends nginx and
    // waits for it.
    m_process->start(QStringLiteral("bash"), {QStringLiteral("-c"), script, program(), dir,
                                              QString::number(options.maxSeconds)});
    if (!m_process->waitForStarted(kStartTimeoutMs)) {
        stop();
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(500)) {
            m_port = port;
            return true;
        }
        // A failed bind ends nginx; the shell then waits only for its input.
        if (errorLog().contains(QLatin1String("[emerg]")))
            break;
        QThread::msleep(50);
    }
    // Ends the waiting shell too, so that the next attempt does not begin with a process left
    // over.
    stop();
    return false;
}

void NginxServer::stop()
{
    m_port = 0;
    endHelperProcess(m_process, kStopTimeoutMs);
}

QString NginxServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_tls ? QStringLiteral("https") : QStringLiteral("http")).arg(m_port);
}

QString NginxServer::certificateFile() const
{
    return m_dir ? m_dir->filePath(QStringLiteral("cert.pem")) : QString();
}

QStringList NginxServer::accessLog() const
{
    if (!m_dir)
        return {};
    QFile file(m_dir->filePath(QStringLiteral("access.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Each log line ends in a line break; SkipEmptyParts keeps the last one from adding an empty
    // entry.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString NginxServer::errorLog() const
{
    if (!m_dir)
        return {};
    QFile file(m_dir->filePath(QStringLiteral("error.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
