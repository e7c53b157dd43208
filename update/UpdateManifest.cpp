#include "update/UpdateManifest.h"

#include "core/ClientVersion.h"
#include "update/ManifestPublicKey.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>

QJsonObject parseManifest(const QByteArray &body)
{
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

ManifestContent readManifestContent(const QJsonObject &manifest)
{
    ManifestContent content;
    content.version = manifest.value(QLatin1String("version")).toString();
    content.packageUrl = manifest.value(QLatin1String("url")).toString();
    content.packageSha256 = manifest.value(QLatin1String("sha256")).toString();
    content.packageSize = manifestInteger(manifest.value(QLatin1String("size")));
    content.otaBase = manifest.value(QLatin1String("otaBase")).toString();
    content.files = readManifestFiles(manifest);
    return content;
}

QString signingText(const QJsonObject &manifest)
{
    QStringList fileLines;
    const QJsonObject entries = manifest.value(QLatin1String("files")).toObject();
    fileLines.reserve(entries.size());
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        const QJsonObject entry = it.value().toObject();
        fileLines << QLatin1String("f:") + it.key() + QLatin1Char(':')
                         + QString::number(manifestInteger(entry.value(QLatin1String("size")))) + QLatin1Char(':')
                         + entry.value(QLatin1String("sha256")).toString();
    }
    // QString's operator< compares UTF-16 code units, case-sensitively, which is
    // the order the vendor signs in.
    std::sort(fileLines.begin(), fileLines.end());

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

bool verifyRs256(const QByteArray &message, const QByteArray &signature)
{
    return platform::verifyRs256(kManifestPublicKey, reinterpret_cast<const std::uint8_t *>(message.constData()),
                                 static_cast<std::size_t>(message.size()),
                                 reinterpret_cast<const std::uint8_t *>(signature.constData()),
                                 static_cast<std::size_t>(signature.size()));
}

bool verifyManifest(const QJsonObject &manifest)
{
    // Lenient on purpose: characters outside the standard alphabet are skipped.
    const QByteArray signature =
        QByteArray::fromBase64(manifest.value(QLatin1String("signature")).toString().toLatin1());
    if (signature.isEmpty())
        return false;
    if (manifest.value(QLatin1String("sigAlgo")).toString() != QLatin1String("RS256"))
        return false;
    return verifyRs256(signingText(manifest).toUtf8(), signature);
}

bool isNewerVersion(const QString &version)
{
    return isAboveClientVersion(version);
}
