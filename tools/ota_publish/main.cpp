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

// Returns the failing exit status, so that a caller can report and leave in one statement; main
// passes the value on unchanged.
int failWith(const QString &message)
{
    std::fprintf(stderr, "ota-publish: %s\n", qPrintable(message));
    return 1;
}

// Warnings go to standard error, which keeps them apart from the byte report on standard output.
void printWarnings(const OtaPublisher &publisher)
{
    for (const QString &warning : publisher.warnings())
        std::fprintf(stderr, "ota-publish: warning: %s\n", qPrintable(warning));
}

// Addresses are joined as plain text, so the slash has to be there first: "ota" becomes "ota/",
// while "ota/" stays as it is. The parameter is a copy, so the caller's text does not change.
QString withSlash(QString address)
{
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    return address;
}

// Reads the whole manifest, applies the policy, signs, and only then opens the output: a manifest
// that is refused leaves an earlier output file as it was.
int signFile(ManifestSigner &signer, const QString &inPath, const QString &outPath,
             const OtaPublisher::Policy &policy)
{
    QFile in(inPath);
    if (!in.open(QIODevice::ReadOnly))
        return failWith(QStringLiteral("cannot read %1").arg(inPath));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &parseError);
    // Covers two cases: text that does not parse gives a null document, and valid JSON may still
    // have an array at the top.
    if (!document.isObject())
        return failWith(QStringLiteral("%1 is not a JSON object: %2").arg(inPath, parseError.errorString()));
    QJsonObject manifest = document.object();
    OtaPublisher publisher(signer);
    // The policy comes before the signature, because a manifest changed after signing would no
    // longer be what was signed. When the policy is refused, signing is not tried.
    if (!publisher.applyPolicy(manifest, policy) || !publisher.signManifest(manifest))
        return failWith(publisher.error());
    printWarnings(publisher);
    QFile out(outPath);
    // The text is written anew from the parsed object, so the spacing and key order of the
    // hand-written file are not kept.
    const QByteArray text = QJsonDocument(manifest).toJson(QJsonDocument::Indented);
    // A write that takes fewer bytes than the text holds counts as a failure, just like a file
    // that does not open.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text) != text.size())
        return failWith(QStringLiteral("cannot write %1").arg(outPath));
    return 0;
}

// Every option either sub-command reads.
struct CliOptions
{
    // These same objects are registered with the parser and later used to query it, so each
    // option's name is spelled in one place only.
    const QCommandLineOption install{QStringLiteral("install"), QStringLiteral("installation folder"),
                                     QStringLiteral("dir")};
    const QCommandLineOption version{QStringLiteral("version"), QStringLiteral("version, major.minor"),
                                     QStringLiteral("version")};
    const QCommandLineOption packageBase{QStringLiteral("package-base"),
                                         QStringLiteral("address the output folder is served at"),
                                         QStringLiteral("url")};
    const QCommandLineOption storeBase{QStringLiteral("store-base"),
                                       QStringLiteral("address the per-file store is served at"),
                                       QStringLiteral("url")};
    const QCommandLineOption key{QStringLiteral("key"), QStringLiteral("PEM private key (RSA 2048)"),
                                 QStringLiteral("pem")};
    const QCommandLineOption out{QStringLiteral("out"), QStringLiteral("output folder or file"),
                                 QStringLiteral("path")};
    const QCommandLineOption in{QStringLiteral("in"), QStringLiteral("manifest to sign"), QStringLiteral("file")};
    // With a default, value() gives "Orvex.exe" when the option is left out, although isSet()
    // still says false.
    const QCommandLineOption program{QStringLiteral("program"),
                                     QStringLiteral("main program at the top of the installation"),
                                     QStringLiteral("name"), QStringLiteral("Orvex.exe")};
    // This one and the other two policy options have no default value: policyFrom asks isSet() to
    // tell whether they were given.
    const QCommandLineOption rollout{
        QStringLiteral("rollout"),
        QStringLiteral("staged rollout: P percent of the installs (0 halts the release), drawn by SALT "
                       "(default: the version; a new salt draws a new first group)"),
        QStringLiteral("P[:SALT]")};
    const QCommandLineOption expires{
        QStringLiteral("expires"),
        QStringLiteral("clients refuse the manifest from this time on: RFC 3339 UTC, or +<n>h / +<n>d from now"),
        QStringLiteral("time")};
    // Read with values(), which returns every occurrence; value() would give only the last one.
    const QCommandLineOption previous{
        QStringLiteral("previous"),
        QStringLiteral("an earlier release (installation or output folder) to make patches from; repeatable"),
        QStringLiteral("dir")};
    // The default is text like a typed value and goes through the same number conversion in
    // publishInstallation.
    const QCommandLineOption patchShare{
        QStringLiteral("patch-share"),
        QStringLiteral("keep a patch only when smaller than this percentage of its file (default 50)"),
        QStringLiteral("percent"), QStringLiteral("50")};
    const QCommandLineOption patchLevel{QStringLiteral("patch-level"),
                                        QStringLiteral("zstd level of the patches (default 19)"),
                                        QStringLiteral("level"), QStringLiteral("19")};
    const QCommandLineOption serial{
        QStringLiteral("serial"),
        QStringLiteral("rising number of this manifest; clients refuse one below the highest they accepted"),
        QStringLiteral("n")};
};

// Sets up the help text and the accepted options; it has to run before the parser processes the
// arguments.
void describeCommandLine(QCommandLineParser &parser, const CliOptions &cli)
{
    parser.setApplicationDescription(QStringLiteral(
        "Publishes a version for the client's self-update.\n\n"
        "  ota-publish --install DIR --version 2.40 --package-base URL [--store-base URL]\n"
        "              --key PRIVATE.pem --out EMPTY_DIR [--program Orvex.exe]\n"
        "              [--rollout P[:SALT]] [--expires TIME] [--serial N]\n"
        "              [--previous EARLIER_DIR]... [--patch-share 50] [--patch-level 19]\n"
        "  ota-publish sign --key PRIVATE.pem --in MANIFEST.json --out SIGNED.json\n"
        "              [--rollout P[:SALT]] [--expires TIME] [--serial N]\n\n"
        "The output folder receives velmora-ota.json, velmora-ota-<version>.zip and the per-file\n"
        "store files/. Serve the folder at the package base and files/ at the store base (the\n"
        "default store base is the package base followed by files/). With --previous, patches/\n"
        "holds binary patches from the earlier releases' files, served at the package base\n"
        "followed by patches/; the bytes a client of each earlier release fetches are printed."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("\"publish\" (the default) or \"sign\""));
    // A new member of CliOptions must be listed here as well: the parser treats an option it was
    // not told about as an error.
    parser.addOptions({cli.install, cli.version, cli.packageBase, cli.storeBase, cli.key, cli.out, cli.in,
                       cli.program, cli.rollout, cli.expires, cli.serial, cli.previous, cli.patchShare,
                       cli.patchLevel});
}

// Copies only the options that were given, so the others keep the defaults of Policy itself. The
// values are passed on as typed; nothing is parsed here. Both sub-commands get their policy this
// way.
OtaPublisher::Policy policyFrom(const QCommandLineParser &parser, const CliOptions &cli)
{
    OtaPublisher::Policy policy;
    if (parser.isSet(cli.rollout))
        policy.rollout = parser.value(cli.rollout);
    if (parser.isSet(cli.expires))
        policy.expires = parser.value(cli.expires);
    if (parser.isSet(cli.serial))
        policy.serial = parser.value(cli.serial);
    return policy;
}

// Turns the command line into publishing options and runs the publisher. The key and the output
// path are not tested again, since main has already required them for both sub-commands.
int publishInstallation(const QCommandLineParser &parser, const CliOptions &cli, ManifestSigner &signer,
                        const OtaPublisher::Policy &policy)
{
    if (!parser.isSet(cli.install) || !parser.isSet(cli.version) || !parser.isSet(cli.packageBase))
        return failWith(QStringLiteral("--install, --version and --package-base are required; see --help"));
    OtaPublisher::Options options;
    options.installDir = parser.value(cli.install);
    options.version = parser.value(cli.version);
    // The slash is added before the default store base is derived from this value: "ota" becomes
    // "ota/", and the store base then "ota/files/". Without it the result would be "otafiles/".
    options.packageBase = withSlash(parser.value(cli.packageBase));
    options.storeBase = parser.isSet(cli.storeBase) ? withSlash(parser.value(cli.storeBase))
                                                    : options.packageBase + QStringLiteral("files/");
    options.outDir = parser.value(cli.out);
    options.programName = parser.value(cli.program);
    options.previousDirs = parser.values(cli.previous);
    // toInt() returns 0 for text that is not a number, so only the flag tells "0" from "abc" or
    // "50%". Each option has its own flag, as a second conversion would overwrite a shared one.
    bool shareOk = false;
    bool levelOk = false;
    options.patchSharePercent = parser.value(cli.patchShare).toInt(&shareOk);
    options.patchLevel = parser.value(cli.patchLevel).toInt(&levelOk);
    // 1 to 22 are zstd's regular levels; its negative fast levels and 0, which stands for zstd's
    // default, are refused.
    if (!shareOk || !levelOk || options.patchLevel < 1 || options.patchLevel > 22)
        return failWith(QStringLiteral("--patch-share takes a percentage, --patch-level a level from 1 to 22"));

    OtaPublisher publisher(signer);
    const bool ok = publisher.publish(options, policy);
    // Printed before the result is looked at, so that a failed run shows its warnings too.
    printWarnings(publisher);
    if (!ok)
        return failWith(publisher.error());
    // Reached only after a successful publish, so standard output carries no report for a failed
    // one.
    for (const QString &line : publisher.byteReport())
        std::printf("%s\n", qPrintable(line));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The application object has to exist before the parser runs, which takes the arguments from
    // it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ota-publish"));

    QCommandLineParser parser;
    const CliOptions cli;
    describeCommandLine(parser, cli);
    // Ends the process itself for --help or an unknown option, so the code below sees only
    // arguments the parser accepted.
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    // No positional argument means "publish". A second one is refused even after a valid command:
    // "sign extra" ends with the message below.
    const QString command = positional.isEmpty() ? QStringLiteral("publish") : positional.first();
    if (positional.size() > 1 || (command != QLatin1String("publish") && command != QLatin1String("sign")))
        return failWith(QStringLiteral("unknown command; see --help"));

    if (!parser.isSet(cli.key) || !parser.isSet(cli.out))
        return failWith(QStringLiteral("--key and --out are required; see --help"));
    ManifestSigner signer;
    // The key is loaded before either sub-command starts, so an unusable one ends the run before
    // any output is written. Both take the signer by reference; it lives here until they return.
    if (!signer.load(parser.value(cli.key)))
        return failWith(signer.error());

    const OtaPublisher::Policy policy = policyFrom(parser, cli);
    if (command == QLatin1String("sign")) {
        // Tested here because only signing reads --in; publishing requires its own options in
        // publishInstallation.
        if (!parser.isSet(cli.in))
            return failWith(QStringLiteral("sign needs --in"));
        return signFile(signer, parser.value(cli.in), parser.value(cli.out), policy);
    }
    return publishInstallation(parser, cli, signer, policy);
}
