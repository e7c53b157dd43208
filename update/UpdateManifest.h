#pragma once

#include "update/ManifestContent.h"
#include "update/ManifestFile.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The signed update manifest: reading it, the canonical text its signature covers,
// the signature check and the version rule. Pure functions of their inputs, the
// compiled-in key and the client version.

// The manifest document's top-level object; a body that is not a JSON object
// (empty, truncated, not JSON) reads as an empty object.
QJsonObject parseManifest(const QByteArray &body);

// The "files" member as a map; a non-object "files" is empty, a non-object entry
// has size 0 and no digest.
ManifestFiles readManifestFiles(const QJsonObject &manifest);

// Everything the update uses of a manifest, read once.
ManifestContent readManifestContent(const QJsonObject &manifest);

// A size field read as a 64-bit integer: anything that is not a whole number gives 0.
qint64 manifestInteger(const QJsonValue &value);

// The text the vendor signs: five header lines, then one "f:" line per file sorted
// over the whole line by UTF-16 code units, joined with "\n" and no final line feed.
QString signingText(const QJsonObject &manifest);

// The members that steer a release ("serial", "expires", "rollout", "http1Connections").
// A client that knows them verifies "policySignature" as well, over the signing text
// followed by one line for each ("http1Connections" only when present); a client that
// does not still verifies "signature" over the signing text alone.
bool hasPolicyFields(const QJsonObject &manifest);
QString policySigningText(const QJsonObject &manifest);
// True for a manifest without policy members, and for one whose "policySignature"
// verifies over policySigningText (the "sigAlgo" rule is the same as for "signature").
bool verifyPolicySignature(const QJsonObject &manifest);

// "serial": a whole JSON number from 0 to 2^53; "expires": RFC 3339 in UTC ("Z" or
// "+00:00"). Absent members stay unset; unreadable ones set freshnessMalformed.
void readFreshness(const QJsonObject &manifest, ManifestContent &content);
// RFC 3339 UTC text as written by the publishing tool; invalid when it is not that.
QDateTime parseUtcTimestamp(const QString &text);
QString utcTimestampText(const QDateTime &time);

// True only for a non-empty Base64 "signature", "sigAlgo" exactly "RS256" and a
// signature that verifies over the UTF-8 signing text.
bool verifyManifest(const QJsonObject &manifest);

// RSASSA-PKCS1-v1_5 with SHA-256 against the compiled-in manifest key.
bool verifyRs256(const QByteArray &message, const QByteArray &signature);

// True when version has exactly two integer parts and is above the client version.
bool isNewerVersion(const QString &version);
