/*
 * Checks an RSA signature with CryptoAPI: the key is imported as a blob, the message hashed with
 * SHA-256 and the signature verified against that hash. The modulus and the signature are both
 * reversed on the way in, because CryptoAPI wants the low byte first. Handles start at 0, so the
 * cleanup releases only what was created.
 */
#include "platform/Rs256Verify.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// 8 bytes of BLOBHEADER, 12 of RSAPUBKEY and 256 of modulus.
constexpr std::size_t kBlobSize = 276;

// Low byte first whatever the host order: 2048 is written 00 08 00 00.
void putLe32(BYTE *at, DWORD value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<BYTE>(value >> (8 * i));
}

// PUBLICKEYBLOB: BLOBHEADER, RSAPUBKEY, then the modulus least significant byte first.
void buildKeyBlob(const Rs256PublicKey &key, BYTE *blob)
{
    // Also clears the reserved field at bytes 2 and 3, which is not set below.
    std::memset(blob, 0, kBlobSize);
    blob[0] = PUBLICKEYBLOB;
    blob[1] = CUR_BLOB_VERSION;
    putLe32(blob + 4, CALG_RSA_SIGN);
    putLe32(blob + 8, 0x31415352); // "RSA1"
    putLe32(blob + 12, 2048);
    putLe32(blob + 16, key.exponent);
    for (std::size_t i = 0; i < key.modulus.size(); ++i)
        blob[20 + i] = key.modulus[key.modulus.size() - 1 - i];
}

} // namespace

bool verifyRs256(const Rs256PublicKey &key, const std::uint8_t *message, std::size_t messageSize,
                 const std::uint8_t *signature, std::size_t signatureSize)
{
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT opens no stored key container; a public key needs none.
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        return false;

    bool ok = false;
    HCRYPTKEY publicKey = 0;
    HCRYPTHASH hash = 0;
    BYTE blob[kBlobSize];
    buildKeyBlob(key, blob);
    // The size test refuses a message whose length the DWORD cast would cut short.
    if (CryptImportKey(provider, blob, kBlobSize, 0, 0, &publicKey)
        && CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)
        && messageSize <= MAXDWORD && CryptHashData(hash, message, static_cast<DWORD>(messageSize), 0)) {
        // CryptoAPI takes the signature least significant byte first.
        std::vector<BYTE> reversed(signature, signature + signatureSize);
        std::reverse(reversed.begin(), reversed.end());
        ok = CryptVerifySignatureA(hash, reversed.data(), static_cast<DWORD>(reversed.size()), publicKey,
                                   nullptr, 0)
             != FALSE;
    }
    // The hash and the key belong to the provider, so they go before it.
    if (hash)
        CryptDestroyHash(hash);
    if (publicKey)
        CryptDestroyKey(publicKey);
    CryptReleaseContext(provider, 0);
    return ok;
}

} // namespace platform
