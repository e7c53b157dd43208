#pragma once

#include <QString>

// A file the incremental mode has to fetch: the manifest's key, size and digest.
struct DeltaEntry
{
    QString path;
    qint64 size = 0;
    QString sha256;
};
