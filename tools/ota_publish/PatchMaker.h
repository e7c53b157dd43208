#pragma once

#include <QByteArray>
#include <QString>

// Makes a binary patch with zstd's patch mode: the new file compressed with the earlier
// file as its prefix, long-distance matching on, the window just large enough to reach
// back over both files (at most 2^kPatchWindowLogMax, so that a client applies it
// within that). Every patch is applied once here before it is kept.
class PatchMaker
{
public:
    explicit PatchMaker(int level = 19);

    // The patch, or empty with error() set.
    QByteArray make(const QByteArray &base, const QByteArray &target);
    // zstd's own reading of a patch against its base, as the client's window limit
    // allows; empty when it does not apply.
    static QByteArray apply(const QByteArray &base, const QByteArray &patch, qint64 targetSize);

    QString error() const { return m_error; }

private:
    int m_level;
    QString m_error;
};
