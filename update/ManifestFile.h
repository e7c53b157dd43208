#pragma once

#include <QHash>
#include <QString>

// One file of the published version, as the signed manifest lists it.
struct ManifestFile
{
    qint64 size = 0;
    QString sha256;
};

// Relative path (exactly as the manifest key stands, "/" between folders) to its entry.
using ManifestFiles = QHash<QString, ManifestFile>;
