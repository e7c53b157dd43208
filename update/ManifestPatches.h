#pragma once

#include "update/FilePatch.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

// The patch members of a manifest: "patchBase" at the top, where the patches are served,
// and a "patches" array in a file's entry, each {"from", "size", "sha256"}. They are
// covered by "patchSignature", over the signing text followed by "patchBase:<base>" and
// one "p:<path>:<from>:<size>:<sha256>" line per patch, sorted like the file lines.
// "signature" stays over the signing text alone, so a client that does not know patches
// still verifies the manifest and fetches whole files.
namespace ManifestPatches {

bool hasPatchFields(const QJsonObject &manifest);
QString patchSigningText(const QJsonObject &manifest);
// True when "patchSignature" verifies over patchSigningText ("sigAlgo" as for "signature").
bool verifyPatchSignature(const QJsonObject &manifest);

// The patches a client may use: none unless the patch signature verifies; of those, only
// patches with digests of 64 hexadecimal digits and a size above 0, for files the
// manifest lists. Digests are read in lower case.
FilePatches read(const QJsonObject &manifest);
QString patchBase(const QJsonObject &manifest);

// Where a patch lies: the patch base followed by "<from>-<file digest>.zst".
QUrl patchUrl(const QString &patchBase, const QString &from, const QString &fileSha256);
// The same name, for the publisher's output folder.
QString patchFileName(const QString &from, const QString &fileSha256);

} // namespace ManifestPatches
