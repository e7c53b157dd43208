#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

class ManifestSigner;

// Publishes one version of the installed program for the self-update. Into an
// empty output folder it writes:
//   velmora-ota.json            the signed manifest
//   velmora-ota-<version>.zip   the full package (the installation folder's content)
//   files/<relative path>       the per-file store, one copy of every listed file
// Served so that the package base address is the output folder and the store
// base address its "files/" folder, the client's fall-back address for the full
// package (store base + "../velmora-ota-<version>.zip") is the package itself.
class OtaPublisher
{
public:
    struct Options
    {
        QString installDir;
        QString version;
        QString packageBase; // where the output folder is served, ends with "/"
        QString storeBase;   // where files/ is served, ends with "/"
        QString outDir;
        QString programName; // must lie at the top of the installation folder
    };

    explicit OtaPublisher(ManifestSigner &signer);

    bool publish(const Options &options);
    // Signs a manifest as it stands (adding "sigAlgo" "RS256" when it has none).
    bool signManifest(QJsonObject &manifest);

    QString error() const { return m_error; }
    QStringList warnings() const { return m_warnings; }

private:
    bool listInstallation(const QString &installDir, QStringList &files);
    bool writeStore(const Options &options, const QStringList &files, QJsonObject &entries);
    bool writePackage(const Options &options, const QStringList &files, const QString &zipPath);
    bool fail(const QString &message);

    ManifestSigner &m_signer;
    QString m_error;
    QStringList m_warnings;
};
