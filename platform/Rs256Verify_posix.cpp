/*
 * Checks an RSA signature with OpenSSL. The raw key is first written as a DER RSAPublicKey, the
 * form d2i_PublicKey parses, and EVP then hashes the message and checks the signature in one call.
 * Each step runs only if the one before it succeeded, and all outcomes share the same cleanup.
 */
#include "platform/Rs256Verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

namespace platform {

namespace {

// A length below 128 is a single byte. A longer one is 0x80 plus the number of length bytes, then
// those bytes from the high end: 257 gives 82 01 01. The loop collects them low end first, so they
// are written out backwards.
void appendDerLength(std::vector<unsigned char> &out, std::size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char bytes[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8)
        bytes[count++] = static_cast<unsigned char>(rest & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0)
        out.push_back(bytes[--count]);
}

// A non-negative DER INTEGER from big-endian magnitude bytes.
void appendDerInteger(std::vector<unsigned char> &out, const unsigned char *bytes, std::size_t size)
{
    // DER demands the shortest form: the exponent bytes 00 01 00 01 become 01 00 01. One byte is
    // kept, so zero stays 00.
    while (size > 1 && bytes[0] == 0) {
        ++bytes;
        --size;
    }
    // A set top bit would make the number negative, so a zero byte goes in front; a 256-byte
    // modulus starting with 0x80 or more takes 257 bytes.
    const bool padded = size == 0 || (bytes[0] & 0x80) != 0;
    out.push_back(0x02);
    appendDerLength(out, size + (padded ? 1 : 0));
    if (padded)
        out.push_back(0x00);
    out.insert(out.end(), bytes, bytes + size);
}

// PKCS#1 RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
std::vector<unsigned char> rsaPublicKeyDer(const Rs256PublicKey &key)
{
    const unsigned char exponent[4] = {
        static_cast<unsigned char>(key.exponent >> 24), static_cast<unsigned char>(key.exponent >> 16),
        static_cast<unsigned char>(key.exponent >> 8), static_cast<unsigned char>(key.exponent)};
    std::vector<unsigned char> body;
    appendDerInteger(body, key.modulus.data(), key.modulus.size());
    appendDerInteger(body, exponent, sizeof exponent);
    std::vector<unsigned char> der{0x30};
    appendDerLength(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

} // namespace

bool verifyRs256(const Rs256PublicKey &key, const std::uint8_t *message, std::size_t messageSize,
                 const std::uint8_t *signature, std::size_t signatureSize)
{
    const std::vector<unsigned char> der = rsaPublicKeyDer(key);
    // d2i_PublicKey moves this pointer forward, so der.data() is not passed directly.
    const unsigned char *cursor = der.data();
    EVP_PKEY *publicKey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
    EVP_MD_CTX *context = publicKey ? EVP_MD_CTX_new() : nullptr;
    EVP_PKEY_CTX *keyContext = nullptr; // owned by context
    bool ok = false;
    if (context && EVP_DigestVerifyInit(context, &keyContext, EVP_sha256(), nullptr, publicKey) == 1
        && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1) {
        // Lets an empty message or signature come with a null pointer: OpenSSL gets a valid
        // address and the size 0.
        static const std::uint8_t nothing = 0;
        // Only 1 means a match; 0 is a mismatch and a negative value an error.
        ok = EVP_DigestVerify(context, signatureSize ? signature : &nothing, signatureSize,
                              messageSize ? message : &nothing, messageSize)
             == 1;
    }
    // Both free functions accept null.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(publicKey);
    // A refused signature leaves its reasons queued; nobody reads them.
    ERR_clear_error();
    return ok;
}

} // namespace platform
