#pragma once

#include "update/OtaTimings.h"
#include "update/UpdateJob.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>

class PackageUnpack;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// The full mode: downloads the package (streamed to disk, at most Settings::retry's
// tries; a transfer cut short is continued by the next one with a range request
// where the server allows it), checks the whole file's digest, unpacks it into the staging folder and checks that
// the main program is at its top. Ends with the staged files, or with the reason the
// failure report gives; what it can tell is gone (a package with the wrong digest,
// a staging folder it could not fill) it removes itself.
class PackageDelivery : public UpdateJob
{
    Q_OBJECT

public:
    struct Settings
    {
        QString version;
        QUrl url;
        QString expectedSha256;
        qint64 packageSize = 0; // the signed size; the download stops past it (0: no limit)
        QString packageFile;
        QString stagingDir;
        int transferTimeoutMs = OtaTimings().packageTransferTimeoutMs;
        OtaTimings::Retry retry = OtaTimings().packageRetry;
        int archiveTimeLimitMs = OtaTimings().archiveTimeLimitMs;
    };

    PackageDelivery(QNetworkAccessManager *network, const Settings &settings, QObject *parent = nullptr);
    ~PackageDelivery() override;

    // On success: every unpacked file, relative to the staging folder, in listing order.
    QStringList stagedFiles() const { return m_staged; }

protected:
    void doStart() override;
    void doKill() override;

private:
    void attempt(int number);
    void onReply(QNetworkReply *reply, int number);
    void verifyAndUnpack();
    void onUnpacked();

    QNetworkAccessManager *m_network;
    Settings m_settings;
    QPointer<QNetworkReply> m_reply;
    QFile *m_file = nullptr;
    QPointer<PackageUnpack> m_unpack;
    QStringList m_staged;
    // Whether the package file holds the start of the package from a transfer cut
    // short in this run, and the validator its answer carried.
    bool m_partial = false;
    QByteArray m_validator;
    // Where the file ends by the current answer's own length, 0 when it gave none.
    qint64 m_announcedEnd = 0;
};
