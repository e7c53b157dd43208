#pragma once

#include <QHash>
#include <QList>
#include <QString>

// A binary patch the manifest offers for a changed file: it turns the earlier file whose
// SHA-256 is `from` into the published one. The patch itself is `size` bytes with the
// digest `sha256`; what it makes is judged by the file's own size and digest alone.
struct FilePatch
{
    QString from;   // SHA-256 of the earlier file, lower-case hexadecimal
    qint64 size = 0;
    QString sha256; // of the patch
};

// The largest window a patch may use: 2^26 bytes, so that applying one needs at most
// 64 MiB beyond the earlier file. The publisher makes patches within it; the client
// refuses any that asks for more.
constexpr int kPatchWindowLogMax = 26;

// Relative path (as the manifest key stands) to the patches offered for that file.
using FilePatches = QHash<QString, QList<FilePatch>>;
