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

// True only for a non-empty Base64 "signature", "sigAlgo" exactly "RS256" and a
// signature that verifies over the UTF-8 signing text.
bool verifyManifest(const QJsonObject &manifest);

// RSASSA-PKCS1-v1_5 with SHA-256 against the compiled-in manifest key.
bool verifyRs256(const QByteArray &message, const QByteArray &signature);

// True when version has exactly two integer parts and is above the client version.
bool isNewerVersion(const QString &version);
