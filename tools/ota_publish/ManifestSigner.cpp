/*
 * Signs messages through OpenSSL with an RSA key read from a PEM file. load() parses the key,
 * refuses anything but 2048-bit RSA, copies the public half into m_publicKey and stores m_key
 * last. sign() therefore has a key only after a load that succeeded, and returns an empty array
 * otherwise.
 */
#include "tools/ota_publish/ManifestSigner.h"

#include "tools/ota_publish/DerElement.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <vector>

struct ManifestSigner::Key
{
    EVP_PKEY *pkey = nullptr;
    // EVP_PKEY_free accepts null, so a Key whose parsing failed is destroyed the same way.
    ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Reports the oldest queued error and drops the rest, so a later failure does not show a stale
// one.
QString opensslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return QString::fromLatin1(text);
}

// The modulus and exponent of a PKCS#1 RSAPublicKey in DER.
bool publicKeyFromDer(const std::vector<unsigned char> &der, platform::Rs256PublicKey &key)
{
    const unsigned char *cursor = der.data();
    const unsigned char *seqBegin = nullptr;
    const unsigned char *seqEnd = nullptr;
    const unsigned char *nBegin = nullptr;
    const unsigned char *nEnd = nullptr;
    const unsigned char *eBegin = nullptr;
    const unsigned char *eEnd = nullptr;
    if (!derElement(cursor, der.data() + der.size(), 0x30, seqBegin, seqEnd))
        return false;
    cursor = seqBegin;
    if (!derElement(cursor, seqEnd, 0x02, nBegin, nEnd) || !derElement(cursor, seqEnd, 0x02, eBegin, eEnd))
        return false;
    // DER integers are signed, so a modulus with its top bit set has a zero byte in front: 257
    // content bytes become the 256 expected below.
    while (nBegin < nEnd && *nBegin == 0)
        ++nBegin;
    while (eBegin < eEnd && *eBegin == 0)
        ++eBegin;
    if (nEnd - nBegin != static_cast<std::ptrdiff_t>(key.modulus.size()) || eEnd - eBegin > 4)
        return false;
    std::copy(nBegin, nEnd, key.modulus.begin());
    key.exponent = 0;
    // Big-endian bytes: 01 00 01 becomes 1, then 256, then 65537.
    for (const unsigned char *p = eBegin; p < eEnd; ++p)
        key.exponent = (key.exponent << 8) | *p;
    return true;
}

} // namespace

ManifestSigner::ManifestSigner() = default;
ManifestSigner::~ManifestSigner() = default;

bool ManifestSigner::load(const QString &pemPath)
{
    // The old key goes first, so a failed reload leaves no key to sign with.
    m_key.reset();
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(pemPath, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    auto key = std::make_unique<Key>();
    key->pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key->pkey) {
        m_error = QStringLiteral("%1 holds no private key in PEM form: %2").arg(pemPath, opensslError());
        return false;
    }
    if (EVP_PKEY_base_id(key->pkey) != EVP_PKEY_RSA || EVP_PKEY_bits(key->pkey) != 2048) {
        m_error = QStringLiteral("%1 is not a 2048-bit RSA key; the client verifies 256-byte RSA signatures only")
                      .arg(pemPath);
        return false;
    }
    unsigned char *der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, which is why it is freed below. On
    // an error publicDer stays empty and publicKeyFromDer() refuses it.
    const int derSize = i2d_PublicKey(key->pkey, &der);
    std::vector<unsigned char> publicDer;
    if (derSize > 0)
        publicDer.assign(der, der + derSize);
    OPENSSL_free(der);
    if (!publicKeyFromDer(publicDer, m_publicKey)) {
        m_error = QStringLiteral("cannot read the public half of %1").arg(pemPath);
        return false;
    }
    m_key = std::move(key);
    return true;
}

QByteArray ManifestSigner::sign(const QByteArray &message)
{
    if (!m_key)
        return {};
    QByteArray signature;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // Owned by the digest context and released with it, so it has no free call of its own.
    EVP_PKEY_CTX *keyContext = nullptr;
    std::size_t size = 0;
    // The first EVP_DigestSign call has no buffer and only asks for the size needed. The second
    // one signs, and the array is then cut to the length really written.
    if (context && EVP_DigestSignInit(context, &keyContext, EVP_sha256(), nullptr, m_key->pkey) == 1
        && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1
        && EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char *>(message.constData()),
                          static_cast<std::size_t>(message.size()))
               == 1) {
        signature.resize(static_cast<qsizetype>(size));
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &size,
                           reinterpret_cast<const unsigned char *>(message.constData()),
                           static_cast<std::size_t>(message.size()))
            == 1)
            signature.resize(static_cast<qsizetype>(size));
        else
            signature.clear();
    }
    if (signature.isEmpty())
        m_error = QStringLiteral("signing failed: %1").arg(opensslError());
    EVP_MD_CTX_free(context);
    return signature;
}
