/*
 * Performs one check for an update: fetches the manifest, judges it, and sets m_updateDue when
 * this install should take the version it names. An install handed off earlier is settled first,
 * and if it failed no request is sent. onReply() then tests signature, freshness, version, file
 * names, skips and rollout in that order, so that no member of an unsigned manifest is acted on.
 * Deferral, install failures and accepted serial are kept in stored state, which carries them from
 * one check to the next.
 */
#include "update/UpdateCheck.h"

#include "core/ClientVersion.h"
#include "platform/WindowsNameRules.h"
#include "update/CappedDownload.h"
#include "update/RetryAfter.h"
#include "update/ServiceBusy.h"
#include "update/UpdateJournal.h"
#include "update/UpdateManifest.h"
#include "update/UpdateState.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

namespace {

// Far above any real manifest (about 150 bytes per file). The body is read whole
// before its signature can be checked, so an endless answer must not fill memory.
constexpr qint64 kManifestSizeLimit = 16 * 1024 * 1024;

// Why Windows could not hold the manifest's files as named, or "" when it can. Checked
// on every platform: the manifest describes a Windows installation.
QString windowsNameProblem(const ManifestContent &manifest)
{
    // Sorted, so that the problem reported for a manifest does not depend on the order in which
    // the container yields its keys.
    QStringList keys = manifest.files.keys();
    keys.sort();
    std::vector<std::string> paths;
    paths.reserve(keys.size());
    for (const QString &key : keys)
        paths.push_back(key.toStdString());
    return QString::fromStdString(platform::windowsPathSetProblem(paths));
}

QString timeText(qint64 msecs)
{
    return utcTimestampText(QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC));
}

} // namespace

UpdateCheck::UpdateCheck(QNetworkAccessManager *network, const Settings &settings, QObject *parent)
    : UpdateJob(parent)
    , m_network(network)
    , m_settings(settings)
{
}

UpdateCheck::~UpdateCheck()
{
    // onReply() clears m_reply when it takes the reply over, so an answered reply is not touched
    // here.
    if (m_reply)
        m_reply->deleteLater();
}

// Returns true when an earlier install turned out to have failed; doStart() then ends the check
// without a request. If the running client has reached the pending version, the install took and
// the check goes on as usual.
bool UpdateCheck::settlePendingInstall()
{
    const VersionAttempt pending = takePendingInstall();
    // Still below the version handed off: the updater refused it or rolled it back.
    if (pending.count == 0 || !isNewerVersion(pending.version))
        return false;
    const int failures = addInstallFailure(pending.version, pending.serial);
    // Not at once again: a release that cannot install would restart the program in a row.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // Failed installs continue the same stored streak as failed checks, so both lengthen one
    // back-off.
    const UpdateDeferral next = UpdateDeferral::afterFailure(nowMs, storedDeferral().failures(), m_settings.random(),
                                                             m_settings.deferral);
    storeDeferral(next);
    // The last arg() call fills %4 and %5 together; %4 is empty while the failures are still below
    // kInstallFailuresToSkip.
    appendUpdateLog(QStringLiteral("[ota] install of %1 did not take (updater refused or rolled back): "
                                   "failed install %2 of %3%4; no update request before %5")
                        .arg(pending.version)
                        .arg(failures)
                        .arg(kInstallFailuresToSkip)
                        .arg(failures >= kInstallFailuresToSkip
                                 ? QStringLiteral(", skipped until a manifest serial above %1").arg(pending.serial)
                                 : QString(),
                             timeText(next.untilMs())));
    return true;
}

bool UpdateCheck::skipped(const ManifestContent &manifest)
{
    // A manifest without a serial is looked up as -1, as StagedRelease::isInstallable() does, so
    // both ask about the same version in the same way.
    const qint64 serial = manifest.serial.value_or(-1);
    if (isBlocked(manifest.version, serial))
        return true;
    // The version is not blocked at this point. A full count of failures for it therefore belongs
    // to an earlier serial and is cleared, which lets the version be tried again.
    const VersionAttempt failures = storedInstallFailures();
    if (failures.version == manifest.version && failures.count >= kInstallFailuresToSkip) {
        // Published anew: the vendor has had a look, the version gets its tries again.
        clearInstallFailures();
        appendUpdateLog(QStringLiteral("[ota] skip of %1 ends: manifest serial %2 above %3")
                            .arg(manifest.version)
                            .arg(serial)
                            .arg(failures.serial));
    }
    return false;
}

void UpdateCheck::doStart()
{
    if (settlePendingInstall()) {
        finish();
        return;
    }
    QUrl url(m_settings.manifestUrl, QUrl::TolerantMode);
    // Built from the address's own query, so parameters already in the configured address are kept
    // beside the added one.
    QUrlQuery query(url);
    // Defeats caches between here and the vendor service.
    query.addQueryItem(QStringLiteral("t"), QString::number(QDateTime::currentMSecsSinceEpoch()));
    url.setQuery(query);

    CappedDownload::Options options;
    options.transferTimeoutMs = m_settings.transferTimeoutMs;
    options.sizeCap = kManifestSizeLimit;
    m_reply = CappedDownload::get(*m_network, url, options);
    connect(m_reply, &QNetworkReply::finished, this, [this] { onReply(); });
}

void UpdateCheck::doKill()
{
    if (m_reply) {
        // Disconnecting has to come first: abort() emits finished(), which would otherwise run
        // onReply() during the kill, count a failed check and finish the job.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

// Called where a signed and fresh manifest leaves this install nothing to fetch. Clearing the
// deferral also resets its failure count, so the next failed check starts a new streak. The test
// avoids a needless write when nothing is stored.
void UpdateCheck::endReached()
{
    // Nothing is due: no back-off is owed any more.
    if (!storedDeferral().isNone())
        storeDeferral(UpdateDeferral());
}

// Extends the stored failure streak by one failed check and stores the time before which no
// further request is due. onReply() uses it for failed fetches, serviceBusy() for a Retry-After
// date too far ahead.
void UpdateCheck::backOff(qint64 nowMs)
{
    const UpdateDeferral next = UpdateDeferral::afterFailure(nowMs, storedDeferral().failures(), m_settings.random(),
                                                             m_settings.deferral);
    storeDeferral(next);
    // The wait is logged in whole seconds, rounded down: 90500 ms appears as 90 s.
    appendUpdateLog(QStringLiteral("[ota] back-off after %1 failed check(s): no update request before %2 (%3 s)")
                        .arg(next.failures())
                        .arg(timeText(next.untilMs()))
                        .arg((next.untilMs() - nowMs) / 1000));
}

// Returns true when the answer was a request for time and a deferral has been stored for it. On
// false nothing has been stored, and onReply() treats the answer as an ordinary failed fetch.
bool UpdateCheck::serviceBusy(QNetworkReply *reply, qint64 nowMs)
{
    const std::optional<ServiceBusy> busy = ServiceBusy::of(*reply);
    if (!busy)
        return false;
    const int status = busy->status;
    const QByteArray &header = busy->retryAfter;
    // With a limit of one hour, "120" gives a wait of 120000 ms and "7200" is cut to 3600000 ms,
    // while a date two hours ahead is a ClockProblem. Dates are measured from the same nowMs that
    // the deferral starts from.
    const RetryAfter retryAfter =
        RetryAfter::parse(header, QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC), m_settings.deferral.retryAfterLimitMs);
    const int failures = storedDeferral().failures();
    switch (retryAfter.kind()) {
    case RetryAfter::Kind::None:
        // A header that is neither a number nor a date says nothing about how long to wait, so the
        // usual back-off applies.
        return false;
    case RetryAfter::Kind::Wait: {
        const UpdateDeferral next =
            UpdateDeferral::afterRetryAfter(nowMs, retryAfter.waitMs(), failures, m_settings.deferral);
        storeDeferral(next);
        appendUpdateLog(QStringLiteral("[ota] service busy (HTTP %1, Retry-After: %2): no update request before %3")
                            .arg(status)
                            .arg(QString::fromLatin1(header), timeText(next.untilMs())));
        return true;
    }
    case RetryAfter::Kind::ClockProblem: {
        appendUpdateLog(QStringLiteral("[ota] service busy (HTTP %1, Retry-After: %2): more than %3 h ahead, "
                                       "a clock is wrong; backing off instead")
                            .arg(status)
                            .arg(QString::fromLatin1(header))
                            .arg(m_settings.deferral.retryAfterLimitMs / 3600000));
        backOff(nowMs);
        return true;
    }
    }
    return false;
}

// Must run only after the signatures were verified, because it stores the manifest's serial as the
// new lower bound for later checks.
bool UpdateCheck::freshEnough(const ManifestContent &manifest, qint64 nowMs)
{
    if (manifest.freshnessMalformed) {
        appendUpdateLog(QStringLiteral("[ota] manifest serial/expires unreadable — ignored"));
        return false;
    }
    // A manifest without an expiry passes this test; one that has it is refused from that very
    // millisecond on.
    if (manifest.expires.isValid() && nowMs >= manifest.expires.toMSecsSinceEpoch()) {
        appendUpdateLog(QStringLiteral("[ota] manifest expired at %1 (now %2): freeze, ignored")
                            .arg(utcTimestampText(manifest.expires), timeText(nowMs)));
        return false;
    }
    // A negative value means no serial has been accepted yet. With 7 accepted, a manifest with
    // serial 6 or none is refused, 7 passes again, and 8 passes and becomes the new bound.
    const qint64 accepted = acceptedSerial();
    // Once serials are in use, a manifest without one is an old one (or one stripped of it).
    if (accepted >= 0 && (!manifest.serial || *manifest.serial < accepted)) {
        appendUpdateLog(QStringLiteral("[ota] manifest serial %1 below accepted %2: replay, ignored")
                            .arg(manifest.serial ? QString::number(*manifest.serial) : QStringLiteral("none"))
                            .arg(accepted));
        return false;
    }
    // Stored before the version is looked at, so even a manifest that leads to no update rules out
    // older ones from now on.
    if (manifest.serial && *manifest.serial > accepted)
        storeAcceptedSerial(*manifest.serial);
    return true;
}

bool UpdateCheck::rolloutAdmits(const ManifestContent &manifest)
{
    const Rollout &rollout = manifest.rollout;
    switch (rollout.state()) {
    case Rollout::State::Absent:
        return true;
    case Rollout::State::Malformed:
        appendUpdateLog(QStringLiteral("[ota] rollout for %1 unreadable — no update").arg(manifest.version));
        return false;
    case Rollout::State::Valid:
        break;
    }
    if (rollout.isHalt()) {
        appendUpdateLog(QStringLiteral("[ota] rollout of %1 halted — no update").arg(manifest.version));
        return false;
    }
    // A whole rollout is admitted here, without asking for the install id.
    if (!rollout.isPartial())
        return true;
    // An empty id, or no way to get one, never joins a partial rollout. Otherwise the install's
    // position decides: at 12.5 %, which is 1250 hundredths, position 1249 takes part and 1250
    // does not.
    const QByteArray id = m_settings.installId ? m_settings.installId() : QByteArray();
    const bool included = rollout.includes(id);
    appendUpdateLog(QStringLiteral("[ota] rollout of %1 at %2 % (salt %3): %4")
                        .arg(manifest.version, rollout.percentText(), rollout.salt(),
                             id.isEmpty() ? QStringLiteral("no install id, not taking part")
                                          : included ? QStringLiteral("taking part")
                                                     : QStringLiteral("not taking part yet")));
    return included;
}

void UpdateCheck::onReply()
{
    QNetworkReply *reply = m_reply;
    // From here on the destructor and doKill() no longer see the reply. deleteLater() keeps it
    // alive until control is back in the event loop, so it can still be read below.
    m_reply = nullptr;
    reply->deleteLater();
    // Read once, so that the deferral, the expiry test and the log lines all refer to the same
    // moment.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (reply->error() != QNetworkReply::NoError) {
        // Qt reports 503 and 429 as errors, so a busy service is looked for here, before the
        // failure is counted as a plain one.
        if (serviceBusy(reply, nowMs)) {
            finish();
            return;
        }
        appendUpdateLog(QStringLiteral("[ota] manifest fetch failed: %1").arg(reply->errorString()));
        backOff(nowMs);
        finish();
        return;
    }

    const QJsonObject document = parseManifest(reply->readAll());
    // The policy members count only under a signature that covers them.
    if (!verifyManifest(document) || !verifyPolicySignature(document)) {
        appendUpdateLog(QStringLiteral("[ota] manifest signature INVALID/missing — ignored"));
        // A manifest refused for its signature or its freshness neither adds to the back-off nor
        // clears it; the stored deferral stays as it was.
        finish();
        return;
    }
    const ManifestContent manifest = readManifestContent(document);
    if (!freshEnough(manifest, nowMs)) {
        finish();
        return;
    }
    appendUpdateLog(QStringLiteral("[ota] manifest: version=%1 local=%2 files=%3")
                        .arg(manifest.version, QLatin1String(kClientVersion))
                        .arg(manifest.files.size()));

    // Without a package address or digest there is nothing to deliver, whatever version the
    // manifest names.
    if (manifest.packageUrl.isEmpty() || manifest.packageSha256.isEmpty() || !isNewerVersion(manifest.version)) {
        endReached();
        finish();
        return;
    }
    if (const QString problem = windowsNameProblem(manifest); !problem.isEmpty()) {
        // The vendor's mistake, the same at every start: no attempt, nothing counted.
        appendUpdateLog(QStringLiteral("[ota] manifest for %1 refused before any download: %2 "
                                       "(Windows name rules); not counted against %1")
                            .arg(manifest.version, problem));
        endReached();
        finish();
        return;
    }
    // Asked before the rollout, so a version that is skipped neither needs the install id nor logs
    // a rollout decision.
    if (skipped(manifest)) {
        endReached();
        appendUpdateLog(
            QStringLiteral("[ota] auto update blocked for %1 (previous failure), skip").arg(manifest.version));
        finish();
        return;
    }
    if (!rolloutAdmits(manifest)) {
        endReached();
        finish();
        return;
    }
    // The back-off's streak goes on until an attempt gets through: failed attempts of
    // a delivery double it like failed checks do.
    appendUpdateLog(QStringLiteral("[ota] auto update to %1 (no prompt)").arg(manifest.version));
    m_manifest = manifest;
    // The address that finally answered, including the added "t" parameter; it can differ from the
    // configured one after a redirect.
    m_manifest.fetchedFrom = reply->url();
    m_manifest.fetchedOverHttp2 = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    // The signed JSON is kept beside the parsed content because the signatures can only be
    // verified again on the document itself, as StagedRelease does with its stored manifest.
    m_document = document;
    // Set before finish(), so that whoever is told of the end finds the result complete.
    m_updateDue = true;
    finish();
}
