#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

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
        // Earlier releases to make patches from: installation folders, or output folders
        // of this tool (their files/ is used then).
        QStringList previousDirs;
        // A patch is kept only when it is smaller than this share of its file.
        int patchSharePercent = 50;
        int patchLevel = 19; // zstd's compression level for the patches
    };

    // The members that steer a release, as given on the command line; unset ones are
    // left as the manifest has them.
    struct Policy
    {
        std::optional<QString> rollout; // "P" or "P:salt"; P in percent, to 0.01; salt defaults to the version
        std::optional<QString> expires; // RFC 3339 UTC, or "+<n>h" / "+<n>d" from now
        std::optional<QString> serial;  // a whole number from 0 to 2^53 - 1
    };

    explicit OtaPublisher(ManifestSigner &signer);

    bool publish(const Options &options, const Policy &policy = Policy());
    // Writes the policy members into the manifest, after checking them.
    bool applyPolicy(QJsonObject &manifest, const Policy &policy);
    // Signs a manifest as it stands (adding "sigAlgo" "RS256" when it has none): the
    // "signature" every client verifies, and for a manifest with policy members the
    // "policySignature" that covers them too.
    bool signManifest(QJsonObject &manifest);

    QString error() const { return m_error; }
    QStringList warnings() const { return m_warnings; }
    // After publish: per earlier release, the bytes its clients fetch.
    QStringList byteReport() const { return m_byteReport; }

private:
    // The version, the policy, the installation and the output folder, checked on
    // the absolute paths.
    bool checkInputs(const Options &options, const Policy &policy);
    bool listInstallation(const QString &installDir, QStringList &files);
    bool writeStore(const Options &options, const QStringList &files, QJsonObject &entries);
    bool writePackage(const Options &options, const QStringList &files, const QString &zipPath);
    // The patches from the earlier releases into patches/, their members into the file
    // entries, and the byte report.
    bool writePatches(const Options &options, const QStringList &files, QJsonObject &entries, qint64 packageSize);
    bool fail(const QString &message);

    ManifestSigner &m_signer;
    QString m_error;
    QStringList m_warnings;
    QStringList m_byteReport;
};
