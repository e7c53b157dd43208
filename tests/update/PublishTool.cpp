/*
 * Makes and checks signed fixtures by running two command line programs, ota-publish and openssl,
 * and passing them data through files in temporary folders. The public calls build argument lists
 * and hand them to run() or runOpenssl(), which start the program on this machine or, when so
 * configured, on the host with translated paths. Both leave their message in one shared error text
 * that the next run overwrites, so it must be read straight after the call that failed.
 */
#include "tests/update/PublishTool.h"

#include "tests/support/SourceTree.h"
#include "tests/update/Rs256Vectors.h"
#include "update/ManifestPublicKey.h"

#include "tests/support/VendorService.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#ifndef ORVEX_OTA_PUBLISH
#error "ORVEX_OTA_PUBLISH must name the ota-publish program"
#endif

namespace {

// Shared by the static methods of the class. Only run() writes the output text; the openssl calls
// change the error text alone.
QString g_lastError;
QString g_lastOutput;

QString keyPath(const char *name)
{
    return sourceTreePath(QStringLiteral("tests/fixtures/keys/") + QLatin1String(name));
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
#ifdef ORVEX_HOST_OTA_PUBLISH
    // The vendor's side runs on the host: its ota-publish, the host's paths.
    QStringList hostArguments;
    // Only absolute paths are translated: in "--key /x/k.pem" the option passes unchanged and the
    // path becomes the host's. A relative path goes through as it stands.
    for (const QString &argument : arguments)
        hostArguments << (QDir::isAbsolutePath(argument) ? VendorService::hostPath(argument) : argument);
    int exitCode = -1;
    if (!VendorService::runOnHost(QStringLiteral(ORVEX_HOST_OTA_PUBLISH), hostArguments, 120000, exitCode,
                                  g_lastOutput)) {
        g_lastError = QStringLiteral("ota-publish did not run on the host");
        g_lastOutput.clear();
        return -1;
    }
    // A non-zero exit makes the whole output the error text; success clears what an earlier run
    // left there.
    g_lastError = exitCode == 0 ? QString() : g_lastOutput;
    return exitCode;
#endif
    QProcess process;
    // Standard error joins standard output, so the one readAll() below collects warnings as well
    // as normal output, in the order they arrived.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ORVEX_OTA_PUBLISH), arguments);
    // A program that cannot start, runs over two minutes or crashes ends here with -1, which keeps
    // it apart from one that ran and refused with an exit code of its own.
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
    // The folder and both files in it vanish on return, so the result is read into memory before
    // that. An empty object stands for failure at whichever step.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.json"));
    const QString out = dir.filePath(QStringLiteral("out.json"));
    QFile file(in);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(manifest).toJson()) < 0)
        return {};
    // Closing flushes the buffered bytes; the program started next would otherwise read a short or
    // empty file.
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

namespace {

// Runs one openssl command and, when asked, hands back its raw output. Unlike run(), it stores the
// program's messages even on success, so a non-empty lastError() alone does not mean failure.
bool runOpenssl(const QStringList &arguments, QByteArray *output = nullptr)
{
#ifdef ORVEX_HOST_PYTHON
    // Under Wine the host's openssl, through the host launcher; its output through a file,
    // which keeps binary bytes whole.
    QTemporaryDir outDir;
    const QString outFile = outDir.filePath(QStringLiteral("out"));
    QStringList hostArguments{arguments.value(0)};
    if (output)
        hostArguments << QStringLiteral("-out") << VendorService::hostPath(outFile);
    for (const QString &argument : arguments.mid(1))
        hostArguments << (QDir::isAbsolutePath(argument) ? VendorService::hostPath(argument) : argument);
    int exitCode = -1;
    QString text;
    if (!VendorService::runOnHost(QStringLiteral("openssl"), hostArguments, 60000, exitCode, text)) {
        g_lastError = QStringLiteral("openssl did not run on the host");
        return false;
    }
    if (output) {
        QFile file(outFile);
        *output = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    g_lastError = text;
    return exitCode == 0;
#endif
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        g_lastError = QStringLiteral("openssl did not run: ") + process.errorString();
        return false;
    }
    // Taken as bytes, with standard error kept out of it: a signature is binary, and text decoding
    // or a stray message would spoil it.
    if (output)
        *output = process.readAllStandardOutput();
    g_lastError = QString::fromUtf8(process.readAllStandardError());
    return process.exitCode() == 0;
}

} // namespace

QString PublishTool::opensslSignature(const QByteArray &message, const QString &key)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("message"));
    QFile file(in);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(message) != message.size())
        return {};
    file.close();
    QByteArray signature;
    if (!runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), key, in}, &signature))
        return {};
    // The same form as a manifest's signature text: Base64 on a single line.
    return QString::fromLatin1(signature.toBase64());
}

bool PublishTool::opensslVerifies(const QByteArray &message, const QString &signatureBase64)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("message"));
    const QString sig = dir.filePath(QStringLiteral("signature"));
    QFile file(in);
    QFile sigFile(sig);
    // The decoder skips characters outside the Base64 alphabet instead of failing, so damaged text
    // still yields some bytes and it is left to openssl to reject them.
    const QByteArray signature = QByteArray::fromBase64(signatureBase64.toLatin1());
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(message) != message.size()
        || !sigFile.open(QIODevice::WriteOnly) || sigFile.write(signature) != signature.size())
        return false;
    file.close();
    sigFile.close();
    // The exit code is the verdict. False therefore covers a signature that does not match as well
    // as an openssl that could not run; lastError() helps to tell them apart.
    return runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"),
                       keyPath("manifest-test-public.pem"), QStringLiteral("-signature"), sig, in});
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
    // Compares the numbers of the keys, modulus and exponent, so it holds however the built-in key
    // was put into the build.
    const platform::Rs256PublicKey testPublic = rs256TestKey();
    return testPublic.modulus == kManifestPublicKey.modulus && testPublic.exponent == kManifestPublicKey.exponent;
}
