#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

// A 2048-bit RSA public key: the modulus most significant byte first, and the
// public exponent.
struct Rs256PublicKey
{
    std::array<std::uint8_t, 256> modulus;
    std::uint32_t exponent;
};

// RSASSA-PKCS1-v1_5 with SHA-256: true only when signature (the usual big-endian
// octet string, 256 bytes) is a valid signature of message under key. Every
// failure of the system's crypto gives false.
bool verifyRs256(const Rs256PublicKey &key, const std::uint8_t *message, std::size_t messageSize,
                 const std::uint8_t *signature, std::size_t signatureSize);

} // namespace platform
