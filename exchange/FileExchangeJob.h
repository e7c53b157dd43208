#pragma once

#include <QString>

// One file-exchange job: an open job (a file the user picked, read in chunks) or a
// save job (a temporary file beside its target, written in chunks).
struct FileExchangeJob
{
    enum Kind { Open = 0, Save = 1 };

    int kind = Open;
    // Open job: absolute path of the picked file. Save job: the target path.
    QString path;
    // Save job only: the temporary file that becomes the target.
    QString tempPath;
    // Save job only: open for writing from the start of the save until it finishes
    // (platform::fileOperations()).
    long long file = -1;
    // Open job only: the file's size when it was picked; chunk counts use it.
    qint64 size = 0;
    // Save job only: a chunk was not written whole, so the file can never become the target.
    bool failed = false;
    // Save job only: the file is on the disk and closed; only the replacement is left.
    bool flushed = false;
};
