#pragma once

#include "update/ManifestContent.h"
#include "update/UpdateJob.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches the signed manifest and decides whether an update is due. Every way of
// ending without an update (fetch failed, manifest invalid or incomplete, version
// not newer or blocked) is a success with updateDue() false; the check journals
// what it found. It never ends with an error.
class UpdateCheck : public UpdateJob
{
    Q_OBJECT

public:
    UpdateCheck(QNetworkAccessManager *network, const QString &manifestUrl, int transferTimeoutMs,
                QObject *parent = nullptr);
    ~UpdateCheck() override;

    bool updateDue() const { return m_updateDue; }
    // The verified manifest; filled when an update is due.
    const ManifestContent &manifest() const { return m_manifest; }

protected:
    void doStart() override;
    void doKill() override;

private:
    void onReply();

    QNetworkAccessManager *m_network;
    QString m_manifestUrl;
    int m_transferTimeoutMs;
    QPointer<QNetworkReply> m_reply;
    bool m_updateDue = false;
    ManifestContent m_manifest;
};
