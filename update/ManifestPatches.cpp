/*
 * Turns the patch members of a manifest's JSON into a list the client can use, and builds the
 * address each patch is fetched from. read() is the gate: it looks for patch members, needs a
 * patch base, verifies the signature over patchSigningText() and only then parses the entries. The
 * functions keep no state between calls and take the whole manifest, so the signed text and the
 * parsed patches come from the same object.
 */
#include "update/ManifestPatches.h"

#include "update/UpdateManifest.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace ManifestPatches {

namespace {

const QLatin1String kPatches("patches");
const QLatin1String kPatchBase("patchBase");

bool isDigest(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return form.match(text).hasMatch();
}

} // namespace

// One patch base or one "patches" member is enough, even an empty one: contains() asks for the
// key, not for its value.
bool hasPatchFields(const QJsonObject &manifest)
{
    if (manifest.contains(kPatchBase))
        return true;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        if (it.value().toObject().contains(kPatches))
            return true;
    }
    return false;
}

QString patchSigningText(const QJsonObject &manifest)
{
    QStringList lines;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonArray patches = it.value().toObject().value(kPatches).toArray();
        for (const QJsonValue &value : patches) {
            // The digests go in as the manifest spells them, before read() lower-cases or drops
            // any, so changing even the case of one breaks the signature.
            const QJsonObject patch = value.toObject();
            lines << QLatin1String("p:") + it.key() + QLatin1Char(':')
                         + patch.value(QLatin1String("from")).toString() + QLatin1Char(':')
                         + QString::number(manifestInteger(patch.value(QLatin1String("size")))) + QLatin1Char(':')
                         + patch.value(QLatin1String("sha256")).toString();
        }
    }
    std::sort(lines.begin(), lines.end());
    // Added after the sort, so the base stays the first line wherever its text would sort.
    lines.prepend(QLatin1String("patchBase:") + manifest.value(kPatchBase).toString());
    return signingText(manifest) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
}

bool verifyPatchSignature(const QJsonObject &manifest)
{
    const QByteArray signature
        = QByteArray::fromBase64(manifest.value(QLatin1String("patchSignature")).toString().toLatin1());
    // A missing signature decodes to empty bytes and is refused here, as is any other algorithm
    // name.
    if (signature.isEmpty() || manifest.value(QLatin1String("sigAlgo")).toString() != QLatin1String("RS256"))
        return false;
    return verifyRs256(patchSigningText(manifest).toUtf8(), signature);
}

QString patchBase(const QJsonObject &manifest)
{
    return manifest.value(kPatchBase).toString();
}

FilePatches read(const QJsonObject &manifest)
{
    FilePatches result;
    if (!hasPatchFields(manifest) || patchBase(manifest).isEmpty() || !verifyPatchSignature(manifest))
        return result;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonArray patches = it.value().toObject().value(kPatches).toArray();
        QList<FilePatch> usable;
        for (const QJsonValue &value : patches) {
            const QJsonObject member = value.toObject();
            FilePatch patch{member.value(QLatin1String("from")).toString().toLower(),
                            manifestInteger(member.value(QLatin1String("size"))),
                            member.value(QLatin1String("sha256")).toString().toLower()};
            if (isDigest(patch.from) && isDigest(patch.sha256) && patch.size > 0)
                usable.append(patch);
        }
        // A file whose patches were all dropped gets no entry, rather than an empty list.
        if (!usable.isEmpty())
            result.insert(it.key(), usable);
    }
    return result;
}

QString patchFileName(const QString &from, const QString &fileSha256)
{
    return from.toLower() + QLatin1Char('-') + fileSha256.toLower() + QStringLiteral(".zst");
}

QUrl patchUrl(const QString &patchBase, const QString &from, const QString &fileSha256)
{
    // No separator is added: base x/p/ with digests ab and cd gives x/p/ab-cd.zst, while x/p would
    // give x/pab-cd.zst.
    return QUrl(patchBase + patchFileName(from, fileSha256), QUrl::TolerantMode);
}

} // namespace ManifestPatches
