#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Runs the real ota-publish program to make signed fixtures, exactly as the vendor
// would. Every call waits for the program; failures give false or an empty object
// and leave the program's message in lastError().
class PublishTool
{
public:
    static QString testKey();  // TEST private key whose public half is the default built-in key
    static QString otherKey(); // another TEST key of the same size
    static QString shortKey(); // a 1024-bit TEST key

    // ota-publish --install ... --out ...; extra arguments are appended.
    static bool publish(const QString &installDir, const QString &version, const QString &packageBase,
                        const QString &outDir, const QStringList &extra = {});
    // ota-publish sign: the manifest with "signature" (and "sigAlgo" when missing).
    static QJsonObject sign(const QJsonObject &manifest, const QString &key = testKey());
    // The openssl command line's RS256 signature of message (Base64), made outside the
    // publishing tool: for manifests the tool refuses to sign, and to check its output.
    static QString opensslSignature(const QByteArray &message, const QString &key = testKey());
    // True when the openssl command line verifies the Base64 signature over message
    // with the TEST key's public half.
    static bool opensslVerifies(const QByteArray &message, const QString &signatureBase64);

    // Runs the program with any arguments; its exit code, or -1 when it did not run.
    static int run(const QStringList &arguments);

    static QString lastError();
    // The program's warnings and errors of the last run.
    static QString lastOutput();

    // True when this build verifies with the TEST key, so that fixtures signed
    // with testKey() verify.
    static bool builtInKeyIsTestKey();
};
