#include "tests/update/PublishTool.h"

#include "tests/update/Rs256Vectors.h"
#include "update/ManifestPublicKey.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#ifndef ORVEX_OTA_PUBLISH
#error "ORVEX_OTA_PUBLISH must name the ota-publish program"
#endif

namespace {

QString g_lastError;
QString g_lastOutput;

QString keyPath(const char *name)
{
    return QStringLiteral(ORVEX_SOURCE_DIR "/tests/fixtures/keys/") + QLatin1String(name);
}

} // namespace

QString PublishTool::testKey()
{
    return keyPath("manifest-test-private.pem");
}

QString PublishTool::otherKey()
{
    return keyPath("other-test-private.pem");
}

QString PublishTool::shortKey()
{
    return keyPath("short-test-private.pem");
}

int PublishTool::run(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ORVEX_OTA_PUBLISH), arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        g_lastError = QStringLiteral("ota-publish did not run: ") + process.errorString();
        g_lastOutput.clear();
        return -1;
    }
    g_lastOutput = QString::fromUtf8(process.readAll());
    g_lastError = process.exitCode() == 0 ? QString() : g_lastOutput;
    return process.exitCode();
}

bool PublishTool::publish(const QString &installDir, const QString &version, const QString &packageBase,
                          const QString &outDir, const QStringList &extra)
{
    return run(QStringList{QStringLiteral("--install"), installDir, QStringLiteral("--version"), version,
                           QStringLiteral("--package-base"), packageBase, QStringLiteral("--key"), testKey(),
                           QStringLiteral("--out"), outDir}
               + extra)
           == 0;
}

QJsonObject PublishTool::sign(const QJsonObject &manifest, const QString &key)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.json"));
    const QString out = dir.filePath(QStringLiteral("out.json"));
    QFile file(in);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(manifest).toJson()) < 0)
        return {};
    file.close();
    if (run({QStringLiteral("sign"), QStringLiteral("--key"), key, QStringLiteral("--in"), in,
             QStringLiteral("--out"), out})
        != 0)
        return {};
    QFile result(out);
    if (!result.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(result.readAll()).object();
}

QString PublishTool::lastError()
{
    return g_lastError;
}

QString PublishTool::lastOutput()
{
    return g_lastOutput;
}

bool PublishTool::builtInKeyIsTestKey()
{
    const platform::Rs256PublicKey testPublic = rs256TestKey();
    return testPublic.modulus == kManifestPublicKey.modulus && testPublic.exponent == kManifestPublicKey.exponent;
}
