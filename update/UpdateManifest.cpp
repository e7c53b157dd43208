/*
 * Turns the manifest's body into a JSON object, reads the update's values from it, and rebuilds
 * and checks the texts its two signatures cover. Reading and verifying are separate:
 * readManifestContent checks no signature, so verifyManifest and verifyPolicySignature must both
 * have passed on the same object before its values are relied on. Unreadable members become empty,
 * zero or flagged values instead of errors. Sizes and the serial go through the same readers for
 * the content and for the signed text, so both see the same number.
 */
#include "update/UpdateManifest.h"

#include "core/ClientVersion.h"
#include "update/ManifestPatches.h"
#include "update/ManifestPublicKey.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>

namespace {

// Shared by the three places that must agree on the name: reading the value, noticing a policy
// member, and adding its signed line.
const QLatin1String kHttp1Connections("http1Connections");

// A whole number from 1 on; anything else counts as absent (the client's own ceiling).
int readHttp1Connections(const QJsonObject &manifest)
{
    const QJsonValue value = manifest.value(kHttp1Connections);
    const double number = value.toDouble(0);
    // A quoted "6" is a string, not a number, and counts as absent.
    if (!value.isDouble() || number < 1)
        return 0;
    if (number > 1e6) // far above any ceiling; converted, it would overflow
        return 1000000;
    // The round trip through qint64 drops a fraction: 2.5 comes back as 2, differs and gives 0,
    // while 6 stays 6.
    return number == double(qint64(number)) ? int(number) : 0;
}

} // namespace

QJsonObject parseManifest(const QByteArray &body)
{
    // A parse error gives a null document, whose object() is empty; verifyManifest then refuses it
    // for want of a signature.
    return QJsonDocument::fromJson(body).object();
}

qint64 manifestInteger(const QJsonValue &value)
{
    return value.toInteger(0);
}

ManifestFiles readManifestFiles(const QJsonObject &manifest)
{
    ManifestFiles files;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        files.insert(it.key(), ManifestFile{manifestInteger(entry.value(QLatin1String("size"))),
                                            entry.value(QLatin1String("sha256")).toString()});
    }
    return files;
}

// Refuses nothing itself: a bad serial or expiry only sets freshnessMalformed, which the caller
// has to look at.
ManifestContent readManifestContent(const QJsonObject &manifest)
{
    ManifestContent content;
    content.version = manifest.value(QLatin1String("version")).toString();
    content.packageUrl = manifest.value(QLatin1String("url")).toString();
    content.packageSha256 = manifest.value(QLatin1String("sha256")).toString();
    content.packageSize = manifestInteger(manifest.value(QLatin1String("size")));
    content.otaBase = manifest.value(QLatin1String("otaBase")).toString();
    content.files = readManifestFiles(manifest);
    readFreshness(manifest, content);
    content.rollout = Rollout::read(manifest.value(QLatin1String("rollout")));
    content.patches = ManifestPatches::read(manifest);
    // The base matters only to patches; without them patchBase keeps its default.
    if (!content.patches.isEmpty())
        content.patchBase = ManifestPatches::patchBase(manifest);
    content.http1Connections = readHttp1Connections(manifest);
    return content;
}

QString signingText(const QJsonObject &manifest)
{
    QStringList fileLines;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    fileLines.reserve(entries.size());
    // The object iterates by key, which is not the signed order. With files "a" and "a.b" the keys
    // put "a" first, but in the lines ':' follows the "a" and sorts above '.', so "f:a.b:" must
    // come before "f:a:".
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        fileLines << QLatin1String("f:") + it.key() + QLatin1Char(':')
                         + QString::number(manifestInteger(entry.value(QLatin1String("size")))) + QLatin1Char(':')
                         + entry.value(QLatin1String("sha256")).toString();
    }
    // QString's operator< compares UTF-16 code units, case-sensitively, which is
    // the order the vendor signs in.
    std::sort(fileLines.begin(), fileLines.end());

    // An absent member still gives its line, such as "url:" or "size:0", so the five headers are
    // there for any input. Their order and prefixes are part of what was signed; changing either
    // makes existing signatures fail.
    QStringList lines{
        QLatin1String("v:") + manifest.value(QLatin1String("version")).toString(),
        QLatin1String("url:") + manifest.value(QLatin1String("url")).toString(),
        QLatin1String("sha256:") + manifest.value(QLatin1String("sha256")).toString(),
        QLatin1String("size:") + QString::number(manifestInteger(manifest.value(QLatin1String("size")))),
        QLatin1String("base:") + manifest.value(QLatin1String("otaBase")).toString(),
    };
    lines += fileLines;
    return lines.join(QLatin1Char('\n'));
}

namespace {

// The largest whole number a JSON number holds exactly: 2^53 itself already stands for
// 2^53 + 1 as well, which the parser rounds to it, so it is refused with everything above.
constexpr qint64 kSerialLimit = (qint64(1) << 53) - 1;

// Absent and unreadable both return no value; only `malformed` tells them apart. It is set but
// never cleared here, so the caller starts it at false.
std::optional<qint64> readSerial(const QJsonValue &value, bool &malformed)
{
    if (value.isUndefined())
        return std::nullopt;
    const double number = value.toDouble(-1);
    // The range tests stand before the cast because converting a double that qint64 cannot hold is
    // undefined. A null or a string reads as -1 and is malformed, as is 1.5; 0 is accepted.
    if (!value.isDouble() || number < 0 || number > double(kSerialLimit) || number != double(qint64(number))) {
        malformed = true;
        return std::nullopt;
    }
    return qint64(number);
}

bool verifyBase64Signature(const QJsonValue &signatureValue, const QJsonObject &manifest, const QString &text)
{
    // Lenient on purpose: characters outside the standard alphabet are skipped.
    const QByteArray signature = QByteArray::fromBase64(signatureValue.toString().toLatin1());
    // Covers a missing member and one that is not a string as well, since both read as empty text.
    if (signature.isEmpty())
        return false;
    if (manifest.value(QLatin1String("sigAlgo")).toString() != QLatin1String("RS256"))
        return false;
    return verifyRs256(text.toUtf8(), signature);
}

} // namespace

QDateTime parseUtcTimestamp(const QString &text)
{
    // Only UTC is taken: "+02:00" does not match, nor does a time without a zone. Seconds are
    // required, the fraction is optional.
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4}-\\d{2}-\\d{2})[Tt](\\d{2}:\\d{2}:\\d{2})(?:\\.(\\d{1,9}))?(?:[Zz]|\\+00:00)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return {};
    // Pads, then cuts to milliseconds: ".5" becomes "5000" and then "500", no fraction gives
    // "000", and ".123456" is cut to "123" without rounding.
    const QString millis = (match.captured(3) + QStringLiteral("000")).left(3);
    QDateTime time = QDateTime::fromString(match.captured(1) + QLatin1Char('T') + match.captured(2)
                                               + QLatin1Char('.') + millis + QLatin1Char('Z'),
                                           Qt::ISODateWithMs);
    // The pattern checks digits, not the calendar: 30 February matches it and is turned down here.
    return time.isValid() ? time.toUTC() : QDateTime();
}

QString utcTimestampText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

void readFreshness(const QJsonObject &manifest, ManifestContent &content)
{
    bool malformed = false;
    content.serial = readSerial(manifest.value(QLatin1String("serial")), malformed);
    const QJsonValue expires = manifest.value(QLatin1String("expires"));
    if (!expires.isUndefined()) {
        // An expiry that is present but unreadable leaves an invalid time, just as an absent one
        // does, so the flag on the next line is what separates them.
        content.expires = expires.isString() ? parseUtcTimestamp(expires.toString()) : QDateTime();
        malformed = malformed || !content.expires.isValid();
    }
    content.freshnessMalformed = malformed;
}

// Goes by presence, not by value: even a null "serial" makes the policy signature necessary.
bool hasPolicyFields(const QJsonObject &manifest)
{
    return manifest.contains(QLatin1String("serial")) || manifest.contains(QLatin1String("expires"))
           || manifest.contains(QLatin1String("rollout")) || manifest.contains(kHttp1Connections);
}

// Serial, expiry and rollout have their line even when absent. A serial of 7 with no expiry adds
// "serial:7", then "expires:" with nothing after it, then the rollout's line.
QString policySigningText(const QJsonObject &manifest)
{
    const QJsonValue serial = manifest.value(QLatin1String("serial"));
    bool malformed = false;
    const std::optional<qint64> serialValue = readSerial(serial, malformed);
    QString serialText;
    if (serialValue)
        serialText = QString::number(*serialValue);
    else if (malformed)
        serialText = QStringLiteral("?"); // refused when read; never equal to a good one
    const QJsonValue expires = manifest.value(QLatin1String("expires"));
    // The expiry is signed as written, not as parsed: "Z" and "+00:00" name the same moment but
    // give different texts, so it must not be normalized here.
    const QString expiresText = expires.isString() ? expires.toString()
                                                   : (expires.isUndefined() ? QString() : QStringLiteral("?"));
    const Rollout rollout = Rollout::read(manifest.value(QLatin1String("rollout")));
    QString text = signingText(manifest) + QStringLiteral("\nserial:") + serialText + QStringLiteral("\nexpires:")
                   + expiresText + QLatin1Char('\n') + rollout.signingLine();
    // Only when present, so that signatures made before it was known still verify.
    if (manifest.contains(kHttp1Connections))
        text += QStringLiteral("\nhttp1Connections:") + QString::number(manifestInteger(manifest.value(kHttp1Connections)));
    return text;
}

bool verifyPolicySignature(const QJsonObject &manifest)
{
    if (!hasPolicyFields(manifest))
        return true;
    // Once a policy member is present, a missing "policySignature" fails, because the empty value
    // decodes to no signature.
    return verifyBase64Signature(manifest.value(QLatin1String("policySignature")), manifest,
                                 policySigningText(manifest));
}

bool verifyRs256(const QByteArray &message, const QByteArray &signature)
{
    // Lengths are passed along with the pointers, since a signature is binary and may hold zero
    // bytes.
    return platform::verifyRs256(kManifestPublicKey, reinterpret_cast<const std::uint8_t *>(message.constData()),
                                 static_cast<std::size_t>(message.size()),
                                 reinterpret_cast<const std::uint8_t *>(signature.constData()),
                                 static_cast<std::size_t>(signature.size()));
}

bool verifyManifest(const QJsonObject &manifest)
{
    // Covers the signing text alone; the policy members are left to verifyPolicySignature.
    return verifyBase64Signature(manifest.value(QLatin1String("signature")), manifest, signingText(manifest));
}

bool isNewerVersion(const QString &version)
{
    return isAboveClientVersion(version);
}
