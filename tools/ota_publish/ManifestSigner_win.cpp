/*
 * Does the same job with the Windows crypto API. load() turns the PEM text into DER, picks the RSA
 * numbers out of it and lays them out as a CNG key blob; sign() hashes the message, imports that
 * blob and signs the digest. As m_key is set last in load(), a failed load leaves sign() without a
 * key and it returns an empty array.
 */
#include "tools/ota_publish/ManifestSigner.h"

#include "tools/ota_publish/DerElement.h"

#include <QFile>

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

// The key in CNG's private-key blob form, imported once per sign.
struct ManifestSigner::Key
{
    // CNG fixes the order: header, public exponent, modulus, first prime, second prime.
    std::vector<unsigned char> blob;
};

namespace {

using Bytes = std::vector<unsigned char>;

// A DER INTEGER's magnitude without leading zero bytes.
bool derInteger(const unsigned char *&cursor, const unsigned char *limit, Bytes &value)
{
    const unsigned char *begin = nullptr;
    const unsigned char *end = nullptr;
    if (!derElement(cursor, limit, 0x02, begin, end))
        return false;
    // Drops the sign byte that DER puts before a number whose top bit is set. A value of zero ends
    // up empty, which is still a success here.
    while (begin < end && *begin == 0)
        ++begin;
    value.assign(begin, end);
    return true;
}

// Big-endian numbers without leading zeros. The blob needs only e, n, p and q; d is read because
// it stands between e and p.
struct RsaPrivate
{
    Bytes n, e, d, p, q;
};

// RSAPrivateKey (PKCS#1): version, n, e, d, p, q, ...
bool rsaFromPkcs1(const unsigned char *cursor, const unsigned char *limit, RsaPrivate &key)
{
    const unsigned char *begin = nullptr;
    const unsigned char *end = nullptr;
    Bytes version;
    if (!derElement(cursor, limit, 0x30, begin, end))
        return false;
    cursor = begin;
    // Each call moves the cursor on, so the order of the calls is the order of the fields.
    // Whatever follows q is left unread.
    return derInteger(cursor, end, version) && derInteger(cursor, end, key.n) && derInteger(cursor, end, key.e)
           && derInteger(cursor, end, key.d) && derInteger(cursor, end, key.p) && derInteger(cursor, end, key.q);
}

// PrivateKeyInfo (PKCS#8) around an RSAPrivateKey, or a bare RSAPrivateKey.
bool rsaFromDer(const Bytes &der, RsaPrivate &key)
{
    const unsigned char *cursor = der.data();
    const unsigned char *limit = der.data() + der.size();
    const unsigned char *begin = nullptr;
    const unsigned char *end = nullptr;
    if (!derElement(cursor, limit, 0x30, begin, end))
        return false;
    const unsigned char *inner = begin;
    Bytes version;
    const unsigned char *algBegin = nullptr;
    const unsigned char *algEnd = nullptr;
    const unsigned char *octBegin = nullptr;
    const unsigned char *octEnd = nullptr;
    // The two forms part after the version: PKCS#8 goes on with a SEQUENCE and an OCTET STRING,
    // while a bare RSAPrivateKey has an INTEGER there, so the test fails and the key is read again
    // from the start.
    if (derInteger(inner, end, version) && derElement(inner, end, 0x30, algBegin, algEnd)
        && derElement(inner, end, 0x04, octBegin, octEnd)) {
        static const unsigned char rsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
        // The algorithm field must begin with this identifier; the parameters after it are not
        // looked at. Without the check another key type's content would be parsed as RSA numbers.
        if (algEnd - algBegin < static_cast<std::ptrdiff_t>(sizeof rsaEncryption)
            || !std::equal(rsaEncryption, rsaEncryption + sizeof rsaEncryption, algBegin))
            return false;
        return rsaFromPkcs1(octBegin, octEnd, key);
    }
    return rsaFromPkcs1(der.data(), limit, key);
}

// The DER bytes between the PEM armour lines.
Bytes pemToDer(const QByteArray &pem)
{
    DWORD size = 0;
    // The call without a buffer yields the size, the next one decodes. A failure gives an empty
    // result, in which rsaFromDer() finds no first element.
    if (!CryptStringToBinaryA(pem.constData(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
        return {};
    Bytes der(size);
    if (!CryptStringToBinaryA(pem.constData(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
        return {};
    // Keeps only the bytes the second call reports as written.
    der.resize(size);
    return der;
}

} // namespace

ManifestSigner::ManifestSigner() = default;
ManifestSigner::~ManifestSigner() = default;

bool ManifestSigner::load(const QString &pemPath)
{
    m_key.reset();
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1: %2").arg(pemPath, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    RsaPrivate rsa;
    // The decoder takes any header label, so a certificate would get through it; the text test
    // rules that out. It matches both "BEGIN PRIVATE KEY" and "BEGIN RSA PRIVATE KEY". An
    // encrypted key passes it too, but fails in rsaFromDer() as it does not start with a version.
    if (!pem.contains("PRIVATE KEY-----") || !rsaFromDer(pemToDer(pem), rsa)) {
        m_error = QStringLiteral("%1 holds no RSA private key in PEM form").arg(pemPath);
        return false;
    }
    // The primes may not exceed 128 bytes, because the padding below computes 128 minus their size
    // as an unsigned number.
    if (rsa.n.size() != m_publicKey.modulus.size() || rsa.e.empty() || rsa.e.size() > 4 || rsa.p.empty()
        || rsa.q.empty() || rsa.p.size() > 128 || rsa.q.size() > 128) {
        m_error = QStringLiteral("%1 is not a 2048-bit RSA key; the client verifies 256-byte RSA signatures only")
                      .arg(pemPath);
        return false;
    }
    auto key = std::make_unique<Key>();
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPRIVATE_MAGIC;
    header.BitLength = 2048;
    header.cbPublicExp = static_cast<ULONG>(rsa.e.size());
    header.cbModulus = static_cast<ULONG>(rsa.n.size());
    header.cbPrime1 = 128;
    header.cbPrime2 = 128;
    // The header goes into the blob as its raw bytes, with the numbers directly behind it.
    const auto *raw = reinterpret_cast<const unsigned char *>(&header);
    key->blob.assign(raw, raw + sizeof header);
    key->blob.insert(key->blob.end(), rsa.e.begin(), rsa.e.end());
    key->blob.insert(key->blob.end(), rsa.n.begin(), rsa.n.end());
    // The primes at their full width, big-endian.
    for (const Bytes *prime : {&rsa.p, &rsa.q}) {
        // The header promises 128 bytes for each prime, so a 127-byte prime gets one zero in
        // front. Without it the import would read the fields shifted.
        key->blob.insert(key->blob.end(), 128 - prime->size(), 0);
        key->blob.insert(key->blob.end(), prime->begin(), prime->end());
    }
    std::copy(rsa.n.begin(), rsa.n.end(), m_publicKey.modulus.begin());
    m_publicKey.exponent = 0;
    // 01 00 01 becomes 1, then 256, then 65537.
    for (unsigned char byte : rsa.e)
        m_publicKey.exponent = (m_publicKey.exponent << 8) | byte;
    m_key = std::move(key);
    return true;
}

QByteArray ManifestSigner::sign(const QByteArray &message)
{
    if (!m_key)
        return {};
    BCRYPT_ALG_HANDLE rsaAlgorithm = nullptr;
    BCRYPT_ALG_HANDLE shaAlgorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[32];
    QByteArray signature;
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    ULONG size = 0;
    // Each step runs only if the ones before it succeeded, so status keeps the first failure and
    // all paths meet in one clean-up at the end.
    NTSTATUS status = BCryptOpenAlgorithmProvider(&shaAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status))
        status = BCryptCreateHash(shaAlgorithm, &hash, nullptr, 0, nullptr, 0, 0);
    // The API declares its input pointer non-const but does not write to the message.
    if (BCRYPT_SUCCESS(status))
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(message.constData())),
                                static_cast<ULONG>(message.size()), 0);
    if (BCRYPT_SUCCESS(status))
        status = BCryptFinishHash(hash, digest, sizeof digest, 0);
    if (BCRYPT_SUCCESS(status))
        status = BCryptOpenAlgorithmProvider(&rsaAlgorithm, BCRYPT_RSA_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status))
        status = BCryptImportKeyPair(rsaAlgorithm, nullptr, BCRYPT_RSAPRIVATE_BLOB, &key, m_key->blob.data(),
                                     static_cast<ULONG>(m_key->blob.size()), 0);
    if (BCRYPT_SUCCESS(status)) {
        // A 2048-bit key gives a signature of 2048 / 8 = 256 bytes.
        signature.resize(256);
        status = BCryptSignHash(key, &padding, digest, sizeof digest, reinterpret_cast<PUCHAR>(signature.data()),
                                static_cast<ULONG>(signature.size()), &size, BCRYPT_PAD_PKCS1);
        if (BCRYPT_SUCCESS(status))
            signature.resize(static_cast<qsizetype>(size));
    }
    if (!BCRYPT_SUCCESS(status)) {
        signature.clear();
        m_error = QStringLiteral("signing failed: NTSTATUS 0x%1").arg(static_cast<quint32>(status), 8, 16, QLatin1Char('0'));
    }
    // The handles start as null, so only those really opened are released. The key and the hash go
    // before the providers they came from.
    if (key)
        BCryptDestroyKey(key);
    if (hash)
        BCryptDestroyHash(hash);
    if (rsaAlgorithm)
        BCryptCloseAlgorithmProvider(rsaAlgorithm, 0);
    if (shaAlgorithm)
        BCryptCloseAlgorithmProvider(shaAlgorithm, 0);
    return signature;
}
