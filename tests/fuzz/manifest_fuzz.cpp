// libFuzzer target: arbitrary bytes as a manifest body through everything the
// client does with it before it trusts it.

#include "update/ManifestPatches.h"
#include "update/UpdateManifest.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "manifest invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const QJsonObject manifest = parseManifest(body);
    const ManifestFiles files = readManifestFiles(manifest);
    const QString text = signingText(manifest);

    // Five header lines always, then at least one line per file.
    require(text.startsWith(QLatin1String("v:")), "first line");
    require(text.count(QLatin1Char('\n')) >= 4 + files.size(), "line count");
    require(!text.endsWith(QLatin1Char('\n')) || text.count(QLatin1Char('\n')) > 4 + files.size(),
            "no final line feed of its own");

    // The signed text follows the content, not the layout of the document.
    const QJsonObject again = parseManifest(QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    if (QJsonDocument(again).toJson() == QJsonDocument(manifest).toJson())
        require(signingText(again) == text, "layout-independent");

    // The policy lines come after the signing text, three of them, whatever the members hold.
    const QString policyText = policySigningText(manifest);
    require(policyText.startsWith(text + QLatin1Char('\n')), "policy text extends the signing text");
    const ManifestContent content = readManifestContent(manifest);
    require(content.rollout.state() != Rollout::State::Malformed || !content.rollout.includes(QByteArray(16, 'x')),
            "an unreadable rollout lets nobody in");
    require(!content.serial || *content.serial >= 0, "serial");
    require(verifyPolicySignature(manifest) || hasPolicyFields(manifest), "no policy, nothing to cover");

    // Patches only under the signature that covers them, and only for listed files.
    const QString patchText = ManifestPatches::patchSigningText(manifest);
    require(patchText.startsWith(text + QStringLiteral("\npatchBase:")), "patch text extends the signing text");
    require(content.patches.isEmpty() || ManifestPatches::verifyPatchSignature(manifest), "patches unsigned");
    for (auto it = content.patches.cbegin(); it != content.patches.cend(); ++it)
        require(files.contains(it.key()) && !it.value().isEmpty(), "patches of a listed file");

    const bool valid = verifyManifest(manifest);
    require(!valid || manifest.value(QLatin1String("sigAlgo")).toString() == QLatin1String("RS256"), "sigAlgo");
    (void)isNewerVersion(manifest.value(QLatin1String("version")).toString());
    return 0;
}
