/*
 * Builds one release in an output folder: a per-file store, a zip package, optional patches from
 * earlier releases, and a signed JSON manifest that describes them. publish runs the steps in a
 * fixed order, since each relies on the one before: inputs are checked, files listed, store and
 * package written, patches made, then the manifest is filled, given its policy, signed and written
 * last. One JSON object of file entries travels through these steps; writeStore fills it,
 * writePatches adds to it, and the manifest embeds it. A failing step leaves its reason in m_error
 * and returns false, which stops the run, while warnings collect in m_warnings without stopping
 * it.
 */
#include "tools/ota_publish/OtaPublisher.h"

#include "tools/ota_publish/ManifestSigner.h"
#include "tools/ota_publish/PatchMaker.h"
#include "update/ManifestPatches.h"
#include "update/ManifestPublicKey.h"
#include "update/UpdateManifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>

namespace {

// Streams the file through the hash, so large files are not held in memory. An empty result means
// the file could not be read: an empty file still has a digest of 64 hex digits, and callers rely
// on that difference.
QString sha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// "|" separates the client's delta fields, ":" and line feeds the signed text's
// fields and lines, and Windows allows none of them (nor "\\") in a file name.
bool publishableName(const QString &relative)
{
    // "/" passes, because relative paths use it between folders. The bound 0x20 covers the line
    // feed and also the NUL character, which ends each name in the list that writePackage sends to
    // bsdtar.
    for (const QChar c : relative) {
        if (c == QLatin1Char('|') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

bool writeWhole(const QString &path, const QByteArray &content)
{
    // The flush is part of the result because QFile buffers writes: without it a full disk might
    // show up only when the file closes in the destructor, where nobody sees the error.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size()
           && file.flush();
}

} // namespace

OtaPublisher::OtaPublisher(ManifestSigner &signer)
    : m_signer(signer)
{
}

// Returns false in every case, so a caller can record the reason and leave in one statement.
// m_error is not cleared on success, so it has meaning only after a call that returned false.
bool OtaPublisher::fail(const QString &message)
{
    m_error = message;
    return false;
}

// Handles rollout, expires and serial in turn and inserts each as soon as it passes. A failure can
// therefore leave the earlier ones in the manifest, so a caller must not go on using it after
// false.
bool OtaPublisher::applyPolicy(QJsonObject &manifest, const Policy &policy)
{
    if (policy.rollout) {
        const QString text = policy.rollout->trimmed();
        // The first colon splits the text, so a salt may hold colons itself: "25:a:b" gives 25
        // percent and the salt "a:b". Without a colon the salt is the manifest's version, which
        // must be present by now; "25:" gives an empty salt, and the member is left out.
        const int colon = text.indexOf(QLatin1Char(':'));
        const QString percentText = colon < 0 ? text : text.left(colon);
        QString salt = colon < 0 ? manifest.value(QLatin1String("version")).toString() : text.mid(colon + 1);
        bool ok = false;
        const double percent = percentText.toDouble(&ok);
        QJsonObject member{{QStringLiteral("percent"), ok ? QJsonValue(percent) : QJsonValue(percentText)}};
        if (!salt.isEmpty())
            member.insert(QStringLiteral("salt"), salt);
        // The option goes through the same reader that signManifest uses, so range and precision
        // are judged in one place. The manifest then gets the reader's own form of the value, not
        // the typed text.
        const Rollout rollout = Rollout::read(member);
        if (!ok || rollout.state() != Rollout::State::Valid)
            return fail(QStringLiteral("--rollout %1 is not a percentage from 0 to 100 (to 0.01), optionally "
                                       "followed by :salt").arg(*policy.rollout));
        manifest.insert(QStringLiteral("rollout"), rollout.toJson());
    }
    if (policy.expires) {
        const QString text = policy.expires->trimmed();
        // Six digits at most keep the sum below in range: +999999d is 23,999,976 hours, or about
        // 86 billion seconds, which needs the 64-bit type but is far from its limit.
        static const QRegularExpression relative(QStringLiteral("^\\+([0-9]{1,6})([hd])$"));
        const QRegularExpressionMatch match = relative.match(text);
        QDateTime expires;
        if (match.hasMatch()) {
            // Days are turned into hours first: +7d is 168 hours, then 604,800 seconds from now.
            const qint64 hours = match.captured(1).toLongLong() * (match.captured(2) == QLatin1String("d") ? 24 : 1);
            expires = QDateTime::currentDateTimeUtc().addSecs(hours * 3600);
            // Drops the milliseconds, so the time compared below is in whole seconds.
            expires.setTime(QTime(expires.time().hour(), expires.time().minute(), expires.time().second()));
        } else {
            expires = parseUtcTimestamp(text);
        }
        if (!expires.isValid())
            return fail(QStringLiteral("--expires %1 is neither RFC 3339 in UTC (2026-12-31T18:00:00Z) nor +<n>h / +<n>d")
                            .arg(*policy.expires));
        // A past time only warns, and the manifest is still made. +0h lands here too, since
        // cutting it to the second puts it at or before the present moment.
        if (expires <= QDateTime::currentDateTimeUtc())
            m_warnings << QStringLiteral("the manifest has expired already (%1); clients will refuse it")
                              .arg(utcTimestampText(expires));
        // A relative time is written as the computed UTC time, an absolute one exactly as given
        // apart from outer spaces.
        manifest.insert(QStringLiteral("expires"), match.hasMatch() ? utcTimestampText(expires) : text);
    }
    if (policy.serial) {
        bool ok = false;
        // Empty text, a fraction or a number beyond 64 bits clears ok, so the range test below
        // sees only whole numbers.
        const qint64 serial = policy.serial->trimmed().toLongLong(&ok);
        // Clients refuse 2^53 and above: a JSON number no longer tells them apart.
        if (!ok || serial < 0 || serial >= (qint64(1) << 53))
            return fail(QStringLiteral("--serial %1 is not a whole number from 0 to 2^53 - 1").arg(*policy.serial));
        manifest.insert(QStringLiteral("serial"), serial);
    }
    return true;
}

// Works on any manifest, not just one built by publish, so it checks the policy members again.
// Whatever the signatures cover must be in place before this call; changing it afterwards calls
// for signing again.
bool OtaPublisher::signManifest(QJsonObject &manifest)
{
    if (!manifest.contains(QLatin1String("sigAlgo")))
        manifest.insert(QStringLiteral("sigAlgo"), QStringLiteral("RS256"));
    // Old extra signatures go first: if the manifest no longer has patch or policy fields, the
    // branches below are skipped and a stale signature would otherwise stay. The main "signature"
    // needs no removal, as the insert at the end replaces it.
    manifest.remove(QStringLiteral("policySignature"));
    manifest.remove(QStringLiteral("patchSignature"));
    if (ManifestPatches::hasPatchFields(manifest)) {
        const QByteArray patchSignature = m_signer.sign(ManifestPatches::patchSigningText(manifest).toUtf8());
        if (patchSignature.isEmpty())
            return fail(m_signer.error());
        manifest.insert(QStringLiteral("patchSignature"), QString::fromLatin1(patchSignature.toBase64()));
    }
    if (hasPolicyFields(manifest)) {
        ManifestContent content;
        // Values are read back before they are signed, because a manifest passed in directly may
        // hold policy members that applyPolicy never checked.
        readFreshness(manifest, content);
        if (content.freshnessMalformed)
            return fail(QStringLiteral("the manifest's \"serial\" or \"expires\" cannot be read by the client"));
        if (Rollout::read(manifest.value(QLatin1String("rollout"))).state() == Rollout::State::Malformed)
            return fail(QStringLiteral("the manifest's \"rollout\" cannot be read by the client"));
        const QByteArray policyMessage = policySigningText(manifest).toUtf8();
        const QByteArray policySignature = m_signer.sign(policyMessage);
        if (policySignature.isEmpty())
            return fail(m_signer.error());
        manifest.insert(QStringLiteral("policySignature"), QString::fromLatin1(policySignature.toBase64()));
    }
    // The very text the client rebuilds, from the very same code.
    const QByteArray message = signingText(manifest).toUtf8();
    const QByteArray signature = m_signer.sign(message);
    if (signature.isEmpty())
        return fail(m_signer.error());
    // Checks the fresh signature against the public half that belongs to the signing key, before
    // it enters the manifest. This catches a mismatch between the two halves here and not at a
    // client.
    const platform::Rs256PublicKey key = m_signer.publicKey();
    if (!platform::verifyRs256(key, reinterpret_cast<const std::uint8_t *>(message.constData()),
                               static_cast<std::size_t>(message.size()),
                               reinterpret_cast<const std::uint8_t *>(signature.constData()),
                               static_cast<std::size_t>(signature.size())))
        return fail(QStringLiteral("the signature does not verify with the key's own public half"));
    // A key other than the compiled-in one gives a warning only; the manifest is signed and the
    // call succeeds.
    if (key.modulus != kManifestPublicKey.modulus || key.exponent != kManifestPublicKey.exponent)
        m_warnings << QStringLiteral("the signing key is not the one compiled into this build; clients built "
                                     "with this build's key will reject the manifest");
    manifest.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return true;
}

// Appends paths relative to the installation folder, such as "data/a.bin" for a file in its "data"
// folder. These strings serve as store paths, archive names, manifest keys and lookup paths in
// earlier releases. One name that cannot be published stops the whole run.
bool OtaPublisher::listInstallation(const QString &installDir, QStringList &files)
{
    // Hidden files and folders are left out, as the client leaves them out of an
    // unpacked package.
    const QDir root(installDir);
    QDirIterator it(installDir, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        if (!publishableName(relative))
            return fail(QStringLiteral("%1: names with \"|\", \"\\\", \":\" or control characters cannot be "
                                       "published (the client lists, fetches and signs files by these names)")
                            .arg(relative));
        files << relative;
    }
    // The iterator promises no order, so sorting is what makes the order of the package and the
    // byte report's work independent of the file system.
    std::sort(files.begin(), files.end());
    return true;
}

// Needs an empty store, because QFile::copy refuses to overwrite an existing target; checkInputs
// sees to that. Digest, size and copy are taken in separate reads of the source, so the
// installation must stay unchanged during the run.
bool OtaPublisher::writeStore(const Options &options, const QStringList &files, QJsonObject &entries)
{
    const QString store = options.outDir + QStringLiteral("/files/");
    for (const QString &relative : files) {
        const QString source = options.installDir + QLatin1Char('/') + relative;
        const QString target = store + relative;
        const QString digest = sha256Hex(source);
        if (digest.isEmpty())
            return fail(QStringLiteral("cannot read %1").arg(source));
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(source, target))
            return fail(QStringLiteral("cannot write %1").arg(target));
        entries.insert(relative, QJsonObject{{QStringLiteral("size"), QFileInfo(source).size()},
                                             {QStringLiteral("sha256"), digest}});
    }
    return true;
}

// Packs just the listed files, by feeding their names to bsdtar's standard input, so a long list
// cannot exceed the command line's length limit. zipPath must be absolute, since bsdtar runs
// inside the installation folder to get relative names into the archive.
bool OtaPublisher::writePackage(const Options &options, const QStringList &files, const QString &zipPath)
{
    const QString bsdtar = QStandardPaths::findExecutable(QStringLiteral("bsdtar"));
    if (bsdtar.isEmpty())
        return fail(QStringLiteral("bsdtar is not installed (Debian package libarchive-tools)"));
    QProcess tar;
    tar.setProgram(bsdtar);
    // "-T -" reads the names from standard input, and "--null" makes the NUL character their
    // separator, matching the list built below.
    tar.setArguments({QStringLiteral("-c"), QStringLiteral("-f"), zipPath, QStringLiteral("--format"),
                      QStringLiteral("zip"), QStringLiteral("--null"), QStringLiteral("-T"), QStringLiteral("-")});
    tar.setWorkingDirectory(options.installDir);
    // Names go into the archive as UTF-8 only when the locale says so.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    tar.setProcessEnvironment(environment);
    tar.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tar.start();
    if (!tar.waitForStarted())
        return fail(QStringLiteral("cannot start bsdtar: %1").arg(tar.errorString()));
    QByteArray names;
    for (const QString &relative : files)
        names += QFile::encodeName(relative) + '\0';
    tar.write(names);
    // Marks the end of the list. Without it bsdtar would keep waiting for names and the wait below
    // would run into its limit.
    tar.closeWriteChannel();
    // The limit is in milliseconds, so ten minutes. Running past it, a crash and a non-zero exit
    // code all count as failure.
    if (!tar.waitForFinished(600000) || tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0)
        return fail(QStringLiteral("bsdtar could not write %1").arg(zipPath));
    return true;
}

// Expects installDir and outDir to be absolute already, as publish makes them. It writes nothing
// to disk, so a refusal here leaves no trace.
bool OtaPublisher::checkInputs(const Options &options, const Policy &policy)
{
    // Accepts "1.12", but neither "1.2.3" nor "v1.2".
    static const QRegularExpression versionPattern(QStringLiteral("^[0-9]+\\.[0-9]+$"));
    if (!versionPattern.match(options.version).hasMatch())
        return fail(QStringLiteral("version %1 is not two decimal parts (major.minor)").arg(options.version));
    // Checked before anything is written.
    QJsonObject probe{{QStringLiteral("version"), options.version}};
    // Tries the policy on a throwaway manifest that holds the version, because the rollout salt
    // defaults to it.
    if (!applyPolicy(probe, policy))
        return false;
    // The real applyPolicy call in publish raises the same warnings again, so those of the trial
    // run are dropped to avoid duplicates.
    m_warnings.clear();
    const QFileInfo install(options.installDir);
    if (!install.isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(options.installDir));
    if (!QFileInfo(options.installDir + QLatin1Char('/') + options.programName).isFile())
        return fail(QStringLiteral("%1 has no %2 at its top level; the client refuses such a package")
                        .arg(options.installDir, options.programName));
    const QString installPath = install.canonicalFilePath();
    // The added slash limits the match to whole folder names: without it "/srv/app-out" would
    // count as inside "/srv/app".
    if (options.outDir == installPath || options.outDir.startsWith(installPath + QLatin1Char('/')))
        return fail(QStringLiteral("the output folder must not lie inside the installation folder"));
    const QDir out(options.outDir);
    // A missing output folder is fine, as publish creates it. Hidden entries count as content too.
    if (out.exists() && !out.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        return fail(QStringLiteral("%1 is not empty").arg(options.outDir));
    return true;
}

bool OtaPublisher::publish(const Options &given, const Policy &policy)
{
    m_warnings.clear();
    Options options = given;
    // Paths are made absolute on a copy of the options, because writePackage changes the working
    // directory for bsdtar and a relative zip path would then point elsewhere.
    options.installDir = QFileInfo(given.installDir).absoluteFilePath();
    options.outDir = QFileInfo(given.outDir).absoluteFilePath();
    if (!checkInputs(options, policy))
        return false;
    QStringList files;
    if (!listInstallation(options.installDir, files))
        return false;
    if (!QDir().mkpath(options.outDir))
        return fail(QStringLiteral("cannot create %1").arg(options.outDir));

    const QString packageName = QStringLiteral("velmora-ota-%1.zip").arg(options.version);
    const QString packageUrl = options.packageBase + packageName;
    // Resolving "../" drops the last folder of the store base: "/ota/files/" leads to a package
    // directly in "/ota/". The closing slash matters, since "/ota/files" would lead one level
    // higher.
    const QUrl fallback = QUrl(options.storeBase).resolved(QUrl(QStringLiteral("../") + packageName));
    if (fallback != QUrl(packageUrl))
        m_warnings << QStringLiteral("the client's fall-back package address %1 is not the package address %2")
                          .arg(fallback.toString(), packageUrl);

    QJsonObject entries;
    const QString zipPath = options.outDir + QLatin1Char('/') + packageName;
    // The store comes first because it fills entries, from which writePatches later takes sizes
    // and digests.
    if (!writeStore(options, files, entries) || !writePackage(options, files, zipPath))
        return false;
    const QString packageSha256 = sha256Hex(zipPath);
    if (packageSha256.isEmpty())
        return fail(QStringLiteral("cannot read %1").arg(zipPath));

    if (!writePatches(options, files, entries, QFileInfo(zipPath).size()))
        return false;

    QJsonObject manifest{
        {QStringLiteral("version"), options.version},
        {QStringLiteral("url"), packageUrl},
        {QStringLiteral("sha256"), packageSha256},
        {QStringLiteral("size"), QFileInfo(zipPath).size()},
        {QStringLiteral("otaBase"), options.storeBase},
        {QStringLiteral("files"), entries},
    };
    // Depends on earlier releases being given, not on a patch having been kept, so the member can
    // be present with no patch listed.
    if (!options.previousDirs.isEmpty())
        manifest.insert(QStringLiteral("patchBase"), options.packageBase + QStringLiteral("patches/"));
    // Policy goes in before signing, so that signManifest finds its members and covers them with
    // the policy signature.
    if (!applyPolicy(manifest, policy) || !signManifest(manifest))
        return false;
    // Written last, so a run that stops earlier leaves no manifest in the output folder.
    const QString manifestPath = options.outDir + QStringLiteral("/velmora-ota.json");
    if (!writeWhole(manifestPath, QJsonDocument(manifest).toJson(QJsonDocument::Indented)))
        return fail(QStringLiteral("cannot write %1").arg(manifestPath));
    return true;
}

namespace {

// ok tells an unreadable file from an empty one, as both return no bytes.
QByteArray readWhole(const QString &path, bool &ok)
{
    QFile file(path);
    ok = file.open(QIODevice::ReadOnly);
    return ok ? file.readAll() : QByteArray();
}

// An earlier release: an output folder of this tool (its store) or an installation folder.
QString previousFiles(const QString &dir, QString &label)
{
    const QString absolute = QFileInfo(dir).absoluteFilePath();
    QFile manifestFile(absolute + QStringLiteral("/velmora-ota.json"));
    // Both the "files" folder and the manifest must be there, since an installation may have a
    // "files" folder of its own. The version read here goes into the label only.
    if (QFileInfo(absolute + QStringLiteral("/files")).isDir() && manifestFile.open(QIODevice::ReadOnly)) {
        const QString version = parseManifest(manifestFile.readAll()).value(QLatin1String("version")).toString();
        label = QStringLiteral("%1 (%2)").arg(version, absolute);
        return absolute + QStringLiteral("/files");
    }
    label = absolute;
    return absolute;
}

} // namespace

// Compares each listed file with every earlier release by digest and adds a patch where it saves
// enough. Entries must already hold size and digest for each file. With no earlier release it does
// nothing and succeeds.
bool OtaPublisher::writePatches(const Options &options, const QStringList &files, QJsonObject &entries,
                                qint64 packageSize)
{
    // Cleared before the early return, so a second publish without earlier releases does not show
    // the first one's report.
    m_byteReport.clear();
    if (options.previousDirs.isEmpty())
        return true;
    if (options.patchSharePercent < 1 || options.patchSharePercent > 100)
        return fail(QStringLiteral("--patch-share must be a whole percentage from 1 to 100"));
    const QString patchDir = options.outDir + QStringLiteral("/patches/");
    if (!QDir().mkpath(patchDir))
        return fail(QStringLiteral("cannot create %1").arg(patchDir));
    PatchMaker maker(options.patchLevel);
    qint64 fullSize = 0;
    // Sums the unpacked sizes, which is what the half rule below compares with, not the size of
    // the zip.
    for (const QString &relative : files)
        fullSize += entries.value(relative).toObject().value(QLatin1String("size")).toInteger();

    for (const QString &previous : options.previousDirs) {
        QString label;
        const QString root = previousFiles(previous, label);
        if (!QFileInfo(root).isDir())
            return fail(QStringLiteral("--previous %1 is not a folder").arg(previous));
        qint64 fetched = 0;
        qint64 wholeFiles = 0;
        int changed = 0;
        int patched = 0;
        for (const QString &relative : files) {
            QJsonObject entry = entries.value(relative).toObject();
            const qint64 size = entry.value(QLatin1String("size")).toInteger();
            const QString digest = entry.value(QLatin1String("sha256")).toString();
            const QString basePath = root + QLatin1Char('/') + relative;
            // A file absent from the earlier release gets an empty digest. That never equals the
            // new one, so the file counts as changed, gets no patch and is fetched whole.
            const QString baseDigest = QFileInfo(basePath).isFile() ? sha256Hex(basePath) : QString();
            if (baseDigest == digest)
                continue;
            ++changed;
            wholeFiles += size;
            QJsonArray patches = entry.value(QLatin1String("patches")).toArray();
            // -1 stands for no patch.
            qint64 patchSize = -1;
            // Two earlier releases may hold the same old content of a file. A patch kept for the
            // first is then found by its "from" digest and reused, so no second entry is added.
            for (const QJsonValue &known : patches) {
                if (known.toObject().value(QLatin1String("from")).toString() == baseDigest)
                    patchSize = known.toObject().value(QLatin1String("size")).toInteger();
            }
            if (patchSize < 0 && !baseDigest.isEmpty()) {
                bool baseRead = false;
                bool targetRead = false;
                const QByteArray base = readWhole(basePath, baseRead);
                const QByteArray target = readWhole(options.installDir + QLatin1Char('/') + relative, targetRead);
                if (!baseRead || !targetRead)
                    return fail(QStringLiteral("cannot read %1").arg(relative));
                const QByteArray patch = maker.make(base, target);
                if (patch.isEmpty())
                    return fail(QStringLiteral("no patch for %1: %2").arg(relative, maker.error()));
                // Below the share only: past it the patch saves too little for the work.
                if (qint64(patch.size()) * 100 < size * options.patchSharePercent) {
                    const QString patchPath = patchDir + ManifestPatches::patchFileName(baseDigest, digest);
                    if (!writeWhole(patchPath, patch))
                        return fail(QStringLiteral("cannot write %1").arg(patchPath));
                    patches.append(QJsonObject{{QStringLiteral("from"), baseDigest},
                                               {QStringLiteral("size"), qint64(patch.size())},
                                               {QStringLiteral("sha256"),
                                                QString::fromLatin1(QCryptographicHash::hash(
                                                    patch, QCryptographicHash::Sha256).toHex())}});
                    entry.insert(QStringLiteral("patches"), patches);
                    // entry is a copy, so without writing it back the manifest would lack the
                    // patch and the next earlier release would not find it.
                    entries.insert(relative, entry);
                    patchSize = patch.size();
                }
            }
            if (patchSize >= 0)
                ++patched;
            // Without a patch the client's cost is the whole new file.
            fetched += patchSize >= 0 ? patchSize : size;
        }
        // The client's rule: a delta above half of the whole comes as the full package.
        const bool package = 2 * fetched > fullSize;
        // Each arg call fills the lowest marker still open, so the calls must stay in the order of
        // %1 to %7.
        m_byteReport << QStringLiteral("from %1: %2 changed files, %3 with a patch; fetches %4 bytes%5 "
                                       "(whole files %6 bytes, full package %7 bytes)")
                            .arg(label)
                            .arg(changed)
                            .arg(patched)
                            .arg(package ? packageSize : fetched)
                            .arg(package ? QStringLiteral(" as the full package") : QString())
                            .arg(wholeFiles)
                            .arg(packageSize);
    }
    return true;
}
