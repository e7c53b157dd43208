/*
 * Feeds a shared table of RS256 signatures to the signature check, first with the right key, where
 * the answers must match the table, then with altered keys, where nothing may pass.
 */
#include "tests/support/WinCheck.h"

#include "tests/update/Rs256Vectors.h"

#include <cstdio>

// The CryptoAPI backend answers the very table the OpenSSL backend answers.
WIN_CASE(rs256VectorsOnCryptoApi)
{
    const platform::Rs256PublicKey key = rs256TestKey();
    for (std::size_t i = 0; i < kRs256VectorCount; ++i) {
        const Rs256Vector &vector = kRs256Vectors[i];
        if (rs256CheckVector(key, vector) != vector.valid)
            wincheck::fail(__FILE__, __LINE__, std::string("vector: ") + vector.name);
    }
}

WIN_CASE(rs256OtherKeyRejectsValidSignatures)
{
    platform::Rs256PublicKey key = rs256TestKey();
    // One flipped bit makes another modulus of the same length.
    key.modulus[255] ^= 0x02;
    for (std::size_t i = 0; i < kRs256VectorCount; ++i)
        WIN_CHECK(!rs256CheckVector(key, kRs256Vectors[i]));
    key = rs256TestKey();
    // Starts from the intact key again, so the exponent alone causes the refusal.
    key.exponent = 3;
    for (std::size_t i = 0; i < kRs256VectorCount; ++i)
        WIN_CHECK(!rs256CheckVector(key, kRs256Vectors[i]));
}
