/*
 * Runs one BCrypt hash from a provider handle opened per object. One flag gates the work: setup
 * sets it when both handles exist, a failed update clears it, and finish clears it whatever the
 * outcome.
 */
#include "platform/Sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <limits>

namespace platform {

struct Sha256::State
{
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool good = false;
};

namespace {
// Negative NTSTATUS values are warnings and errors; zero and the positive informational codes
// count as success.
bool succeeded(NTSTATUS status)
{
    return status >= 0;
}
} // namespace

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    // The hash object's memory is left to BCrypt (supported from Windows 7 on).
    m_state->good = succeeded(BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
        && succeeded(BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256()
{
    // The hash goes before the provider it was created from; either handle is still null if setup
    // stopped early.
    if (m_state->hash)
        BCryptDestroyHash(m_state->hash);
    if (m_state->algorithm)
        BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

bool Sha256::isValid() const
{
    return m_state->good;
}

bool Sha256::update(const void *data, std::size_t size)
{
    // BCryptHashData takes a 32-bit length; larger blocks go in pieces.
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    // With a 64-bit size, 5368709120 bytes go as 4294967295 and then 1073741825. A failed piece
    // ends the loop through the flag.
    while (m_state->good && size > 0) {
        const ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                                     : static_cast<ULONG>(size);
        m_state->good = succeeded(BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes), piece, 0));
        bytes += piece;
        size -= piece;
    }
    return m_state->good;
}

bool Sha256::finish(Digest &digest)
{
    if (!m_state->good)
        return false;
    m_state->good = false;
    return succeeded(BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
}

} // namespace platform
