#pragma once

#include <QString>

// A file of the incremental update that differs from the installed copy.
struct DeltaEntry
{
    QString path; // relative, as in the manifest
    qint64 size = 0;
    QString sha256;
    // The installed copy's digest, where the scan hashed it (a file of the right size,
    // or one the manifest offers patches for); empty otherwise.
    QString installedSha256;
};
