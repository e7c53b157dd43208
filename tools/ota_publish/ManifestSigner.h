#pragma once

#include "platform/Rs256Verify.h"

#include <QByteArray>
#include <QString>

#include <memory>

// The vendor's signing key, read from a PEM file: signs with RSASSA-PKCS1-v1_5 over
// SHA-256, the scheme the client verifies.
class ManifestSigner
{
public:
    ManifestSigner();
    ~ManifestSigner();

    // Reads a 2048-bit RSA private key; false (with error()) for anything else.
    bool load(const QString &pemPath);
    QString error() const { return m_error; }

    // The signature, 256 bytes big-endian, or empty on failure.
    QByteArray sign(const QByteArray &message);
    // The key's public half in the form the client compiles in.
    platform::Rs256PublicKey publicKey() const { return m_publicKey; }

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    platform::Rs256PublicKey m_publicKey{};
    QString m_error;
};
