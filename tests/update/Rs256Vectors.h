#pragma once

// RS256 verification cases over the TEST key pair, shared by the test program of
// the OpenSSL backend and the Wine-run program of the CryptoAPI backend, so both
// answer the same table. Qt-free on purpose.

#include "platform/Rs256Verify.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Rs256Vector
{
    const char *name;
    const char *message;
    std::size_t messageSize;
    const char *signatureHex;
    bool valid;
};

extern const char kRs256TestModulusHex[];
extern const std::uint32_t kRs256TestExponent;
extern const Rs256Vector kRs256Vectors[];
extern const std::size_t kRs256VectorCount;

inline std::vector<std::uint8_t> rs256HexBytes(const char *hex)
{
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<std::uint8_t> bytes;
    for (; hex[0] && hex[1]; hex += 2)
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[0]) * 16 + nibble(hex[1])));
    return bytes;
}

inline platform::Rs256PublicKey rs256TestKey()
{
    platform::Rs256PublicKey key{};
    const std::vector<std::uint8_t> modulus = rs256HexBytes(kRs256TestModulusHex);
    for (std::size_t i = 0; i < key.modulus.size() && i < modulus.size(); ++i)
        key.modulus[i] = modulus[i];
    key.exponent = kRs256TestExponent;
    return key;
}

inline bool rs256CheckVector(const platform::Rs256PublicKey &key, const Rs256Vector &vector)
{
    const std::vector<std::uint8_t> signature = rs256HexBytes(vector.signatureHex);
    return platform::verifyRs256(key, reinterpret_cast<const std::uint8_t *>(vector.message), vector.messageSize,
                                 signature.data(), signature.size());
}
