#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// A release staged in the background while the window was in use, to be installed at
// the next start before the window, without fetching it again. The record keeps the
// signed manifest it was staged from and the digest of every staged file; it is kept in
// the user's data folder, beside nothing the updater installs.
class StagedRelease
{
public:
    struct File
    {
        QString path; // relative, "/" between folders, as in the list file
        qint64 size = 0;
        QString sha256;
    };

    // The record's place.
    static QString recordPath();

    // Reads the record; an invalid release when there is none or it is unreadable.
    static StagedRelease read();
    // Takes the files in `stagingDir` named by `paths` (digests computed here) and stores
    // the record. False when a file cannot be read or the record cannot be written.
    static bool record(const QJsonObject &manifest, const QString &stagingDir, const QStringList &paths);
    // Forgets any record.
    static void discard();

    bool isValid() const { return !m_version.isEmpty(); }
    QString version() const { return m_version; }
    // The signed manifest the release was staged from.
    const QJsonObject &manifest() const { return m_manifest; }
    QString stagingDir() const { return m_stagingDir; }
    QStringList paths() const;

    // The release may be handed to the updater as it lies: the manifest's signature
    // holds, its version is this record's, newer than this client and not blocked, every
    // staged file is there as recorded, and where the manifest lists a file its digest is
    // the manifest's. Otherwise false, with the reason in *why.
    bool isInstallable(const QString &stagingDir, QString *why) const;

private:
    QString m_version;
    QString m_stagingDir;
    QJsonObject m_manifest;
    QList<File> m_files;
};
