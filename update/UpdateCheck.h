#pragma once

#include "update/ManifestContent.h"
#include "update/UpdateDeferral.h"
#include "update/UpdateJob.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches the signed manifest and decides whether an update is due. Every way of
// ending without an update (fetch failed, service busy, manifest invalid, stale or
// incomplete, version not newer or blocked, this install not in the rollout) is a
// success with updateDue() false; the check journals what it found. It never ends
// with an error.
// Beside the decision it keeps the state file's freshness and deferral members: the
// highest serial accepted, and when the next start may ask again after a busy service
// (Retry-After) or a fetch that failed (back-off).
class UpdateCheck : public UpdateJob
{
    Q_OBJECT

public:
    struct Settings
    {
        QString manifestUrl;
        int transferTimeoutMs = 10000;
        UpdateDeferral::Policy deferral;
        // The install's id for the rollout; asked only when a rollout is partial.
        std::function<QByteArray()> installId;
        // A uniform draw from [0, 1) for the back-off's spread.
        std::function<double()> random;
    };

    UpdateCheck(QNetworkAccessManager *network, const Settings &settings, QObject *parent = nullptr);
    ~UpdateCheck() override;

    bool updateDue() const { return m_updateDue; }
    // The verified manifest; filled when an update is due.
    const ManifestContent &manifest() const { return m_manifest; }
    // The signed document it was read from; filled when an update is due.
    const QJsonObject &manifestDocument() const { return m_document; }

protected:
    void doStart() override;
    void doKill() override;

private:
    void onReply();
    // The manifest was fetched and read and no update is due: no back-off is owed any more.
    void endReached();
    // A later start's view of the install last handed to the updater: still below its
    // version, the install failed, which counts against the version and backs off like
    // any failed attempt. True then: this start makes no request.
    bool settlePendingInstall();
    // The version has failed to install too often under this manifest's serial.
    bool skipped(const ManifestContent &manifest);
    // The fetch failed for a reason that is not the version's: the next starts back off.
    void backOff(qint64 nowMs);
    bool serviceBusy(QNetworkReply *reply, qint64 nowMs);
    bool freshEnough(const ManifestContent &manifest, qint64 nowMs);
    bool rolloutAdmits(const ManifestContent &manifest);

    QNetworkAccessManager *m_network;
    Settings m_settings;
    QPointer<QNetworkReply> m_reply;
    bool m_updateDue = false;
    ManifestContent m_manifest;
    QJsonObject m_document;
};
