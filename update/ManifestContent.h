#pragma once

#include "update/ManifestFile.h"

#include <QString>

// What a verified manifest says, read once from its document.
struct ManifestContent
{
    QString version;
    QString packageUrl;    // "url": the full package
    QString packageSha256; // "sha256"
    qint64 packageSize = 0; // "size": the package download stops past it
    QString otaBase;        // base URL of the per-file store
    ManifestFiles files;
};
