#pragma once

#include <QHash>
#include <QString>

// One file of the published version, as the signed manifest lists it.
struct ManifestFile
{
    qint64 size = 0;
    QString sha256;
};

// Relative path (exactly as the manifest key stands) to its entry. Implicitly shared:
// copies handed to the scan thread cost nothing and are only read.
using ManifestFileMap = QHash<QString, ManifestFile>;
