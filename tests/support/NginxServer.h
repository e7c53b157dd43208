#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QProcess;
class QTemporaryDir;

// Debian's nginx where the vendor's CDN would be: one server of our own configuration
// on a free port of 127.0.0.1, run in the foreground from a temporary folder (never
// the system's service). It serves a folder as it is (ranges, ETags, keep-alive); a
// few paths may be passed on to an upstream on 127.0.0.1 instead (the local vendor
// service, whose fault rules then apply behind a real HTTP/2 front, with ranges cut
// by nginx from the whole answer). An upstream answer of 418 comes out as the end of
// the request without an answer: over HTTP/2 a reset stream. Ends with its owner, and
// by itself after a bounded time.
class NginxServer
{
public:
    enum class Protocol { Http1, Https1, Https2 };

    struct Options
    {
        Protocol protocol = Protocol::Http1;
        QString root;              // the folder served
        quint16 upstream = 0;      // the port of the upstream
        QStringList upstreamPaths; // the paths passed on to it
        // Requests one connection serves before the server ends it (over HTTP/2 with
        // a GOAWAY).
        int keepaliveRequests = 1000;
        int maxSeconds = 900;
    };

    NginxServer();
    ~NginxServer();
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // The nginx program, or empty when it is not installed.
    static QString program();

    // Waits up to 10 s for it to answer.
    bool start(const Options &options);
    void stop();

    QString baseUrl() const; // "http(s)://127.0.0.1:<port>", no trailing "/"
    // The server's self-signed certificate (PEM), for the client to trust.
    QString certificateFile() const;
    // The requests served so far, one line each: "<path> <status> <protocol>
    // <connection number> <request on it> <Range header or -> <time>", oldest first.
    QStringList accessLog() const;
    // What nginx wrote about itself (errors, warnings).
    QString errorLog() const;

private:
    bool launch(const Options &options, quint16 port);

    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess *m_process = nullptr;
    quint16 m_port = 0;
    bool m_tls = false;
};
