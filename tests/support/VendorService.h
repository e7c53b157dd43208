#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class QJsonObject;
class QProcess;
class QTemporaryDir;

// Runs tools/vendor_service/vendor_service.py as a child process for one test
// program and drives its control API. Every control call is synchronous (at
// most 5 s); a failure gives false or an empty value.
class VendorService : public QObject
{
    Q_OBJECT

public:
    explicit VendorService(QObject *parent = nullptr);
    ~VendorService() override;

    // Starts the server on a free port of 127.0.0.1 (or on port, when not 0)
    // serving rootDir (the built-in demo site when empty); waits up to 10 s for
    // it to listen.
    bool start(const QString &rootDir = QString(), bool https = false, quint16 port = 0);
    void stop();
    bool isRunning() const;

    QString baseUrl() const; // "http://127.0.0.1:<port>", no trailing "/"
    // Over HTTPS: the PEM file of the service's self-signed certificate, for a client
    // to trust as its CA; empty over HTTP.
    QString certificateFile() const { return m_certificateFile; }
    QUrl url(const QString &pathAndQuery) const;

    // A Windows test program under Wine runs host programs (the vendor's side) through
    // the host launcher: false when there is none. Paths in the arguments are host paths.
    static bool runOnHost(const QString &program, const QStringList &arguments, int timeoutMs, int &exitCode,
                          QString &output);
    // The host's path for a path of this program (the same one outside Wine).
    static QString hostPath(const QString &path);

    // rules: see the fault-rule description at the top of vendor_service.py.
    bool setFault(const QString &path, const QJsonArray &rules);
    bool setAnswer(const QString &path, int status, const QByteArray &body,
                   const QByteArray &contentType = "application/json");
    bool reset();
    // Recorded requests to path (all of them when path is empty), oldest first.
    QJsonArray requests(const QString &path) const;

private:
    QByteArray call(const QByteArray &verb, const QString &pathAndQuery,
                    const QByteArray &body = QByteArray()) const;
    bool post(const QString &name, const QJsonObject &payload) const;

    QProcess *m_process = nullptr;
    int m_launchId = 0; // the host launcher's number for the service, where one starts it
    QString m_baseUrl;
    std::unique_ptr<QTemporaryDir> m_certificateFolder;
    QString m_certificateFile;
};
