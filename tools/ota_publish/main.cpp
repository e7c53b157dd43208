// ota-publish: the vendor's side of the self-update. Publishes an installation
// folder as a signed manifest, a full package and a per-file store, or signs a
// manifest written by hand.

#include "tools/ota_publish/ManifestSigner.h"
#include "tools/ota_publish/OtaPublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

int failWith(const QString &message)
{
    std::fprintf(stderr, "ota-publish: %s\n", qPrintable(message));
    return 1;
}

void printWarnings(const OtaPublisher &publisher)
{
    for (const QString &warning : publisher.warnings())
        std::fprintf(stderr, "ota-publish: warning: %s\n", qPrintable(warning));
}

QString withSlash(QString address)
{
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    return address;
}

int signFile(ManifestSigner &signer, const QString &inPath, const QString &outPath,
             const OtaPublisher::Policy &policy)
{
    QFile in(inPath);
    if (!in.open(QIODevice::ReadOnly))
        return failWith(QStringLiteral("cannot read %1").arg(inPath));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &parseError);
    if (!document.isObject())
        return failWith(QStringLiteral("%1 is not a JSON object: %2").arg(inPath, parseError.errorString()));
    QJsonObject manifest = document.object();
    OtaPublisher publisher(signer);
    if (!publisher.applyPolicy(manifest, policy) || !publisher.signManifest(manifest))
        return failWith(publisher.error());
    printWarnings(publisher);
    QFile out(outPath);
    const QByteArray text = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size())
        return failWith(QStringLiteral("cannot write %1").arg(outPath));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ota-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Publishes a version for the client's self-update.\n\n"
        "  ota-publish --install DIR --version 2.40 --package-base URL [--store-base URL]\n"
        "              --key PRIVATE.pem --out EMPTY_DIR [--program Orvex.exe]\n"
        "              [--rollout P[:SALT]] [--expires TIME] [--serial N]\n"
        "  ota-publish sign --key PRIVATE.pem --in MANIFEST.json --out SIGNED.json\n"
        "              [--rollout P[:SALT]] [--expires TIME] [--serial N]\n\n"
        "The output folder receives velmora-ota.json, velmora-ota-<version>.zip and the per-file\n"
        "store files/. Serve the folder at the package base and files/ at the store base (the\n"
        "default store base is the package base followed by files/)."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("\"publish\" (the default) or \"sign\""));
    const QCommandLineOption installOption(QStringLiteral("install"), QStringLiteral("installation folder"),
                                           QStringLiteral("dir"));
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("version, major.minor"),
                                           QStringLiteral("version"));
    const QCommandLineOption packageBaseOption(QStringLiteral("package-base"),
                                               QStringLiteral("address the output folder is served at"),
                                               QStringLiteral("url"));
    const QCommandLineOption storeBaseOption(QStringLiteral("store-base"),
                                             QStringLiteral("address the per-file store is served at"),
                                             QStringLiteral("url"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("PEM private key (RSA 2048)"),
                                       QStringLiteral("pem"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("output folder or file"),
                                       QStringLiteral("path"));
    const QCommandLineOption inOption(QStringLiteral("in"), QStringLiteral("manifest to sign"), QStringLiteral("file"));
    const QCommandLineOption programOption(QStringLiteral("program"),
                                           QStringLiteral("main program at the top of the installation"),
                                           QStringLiteral("name"), QStringLiteral("Orvex.exe"));
    const QCommandLineOption rolloutOption(
        QStringLiteral("rollout"),
        QStringLiteral("staged rollout: P percent of the installs (0 halts the release), drawn by SALT "
                       "(default: the version; a new salt draws a new first group)"),
        QStringLiteral("P[:SALT]"));
    const QCommandLineOption expiresOption(
        QStringLiteral("expires"),
        QStringLiteral("clients refuse the manifest from this time on: RFC 3339 UTC, or +<n>h / +<n>d from now"),
        QStringLiteral("time"));
    const QCommandLineOption serialOption(
        QStringLiteral("serial"),
        QStringLiteral("rising number of this manifest; clients refuse one below the highest they accepted"),
        QStringLiteral("n"));
    parser.addOptions({installOption, versionOption, packageBaseOption, storeBaseOption, keyOption, outOption,
                       inOption, programOption, rolloutOption, expiresOption, serialOption});
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    const QString command = positional.isEmpty() ? QStringLiteral("publish") : positional.first();
    if (positional.size() > 1 || (command != QLatin1String("publish") && command != QLatin1String("sign")))
        return failWith(QStringLiteral("unknown command; see --help"));

    if (!parser.isSet(keyOption) || !parser.isSet(outOption))
        return failWith(QStringLiteral("--key and --out are required; see --help"));
    ManifestSigner signer;
    if (!signer.load(parser.value(keyOption)))
        return failWith(signer.error());

    OtaPublisher::Policy policy;
    if (parser.isSet(rolloutOption))
        policy.rollout = parser.value(rolloutOption);
    if (parser.isSet(expiresOption))
        policy.expires = parser.value(expiresOption);
    if (parser.isSet(serialOption))
        policy.serial = parser.value(serialOption);

    if (command == QLatin1String("sign")) {
        if (!parser.isSet(inOption))
            return failWith(QStringLiteral("sign needs --in"));
        return signFile(signer, parser.value(inOption), parser.value(outOption), policy);
    }

    if (!parser.isSet(installOption) || !parser.isSet(versionOption) || !parser.isSet(packageBaseOption))
        return failWith(QStringLiteral("--install, --version and --package-base are required; see --help"));
    OtaPublisher::Options options;
    options.installDir = parser.value(installOption);
    options.version = parser.value(versionOption);
    options.packageBase = withSlash(parser.value(packageBaseOption));
    options.storeBase = parser.isSet(storeBaseOption) ? withSlash(parser.value(storeBaseOption))
                                                      : options.packageBase + QStringLiteral("files/");
    options.outDir = parser.value(outOption);
    options.programName = parser.value(programOption);

    OtaPublisher publisher(signer);
    const bool ok = publisher.publish(options, policy);
    printWarnings(publisher);
    if (!ok)
        return failWith(publisher.error());
    return 0;
}
