#pragma once

#include "update/FilePatch.h"
#include "update/ManifestFile.h"
#include "update/Rollout.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>

// What a verified manifest says, read once from its document.
struct ManifestContent
{
    QString version;
    QString packageUrl;    // "url": the full package
    QString packageSha256; // "sha256"
    qint64 packageSize = 0; // "size": the package download stops past it
    QString otaBase;        // base URL of the per-file store
    ManifestFiles files;

    // Freshness, when the vendor publishes it: a rising "serial" and an "expires" time.
    std::optional<qint64> serial;
    QDateTime expires; // UTC; invalid when there is none
    // A "serial" or "expires" present but unreadable: the manifest is refused.
    bool freshnessMalformed = false;
    // The staged rollout ("rollout"); Absent means everyone.
    Rollout rollout;
    // "http1Connections": the most HTTP/1.1 connections a delivery opens to the store, when
    // the vendor wants fewer than the client's ceiling; 0 when absent or unreadable.
    int http1Connections = 0;

    // How the manifest itself came: from where, and whether over HTTP/2. A store on the
    // same origin is reached over the connection it left open (not signed: only how fast).
    QUrl fetchedFrom;
    bool fetchedOverHttp2 = false;

    // Binary patches for changed files, when a signature covers them.
    QString patchBase;
    FilePatches patches;
};
