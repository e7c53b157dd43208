/*
 * Feeds bytes through one OpenSSL digest context, with a single flag deciding whether each call
 * may still touch it. The constructor sets the flag, a failed update clears it for good, and
 * finish works only while it is set.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace platform {

struct Sha256::State
{
    EVP_MD_CTX *context = nullptr;
    bool good = false;
};

Sha256::Sha256()
    : m_state(std::make_unique<State>())
{
    m_state->context = EVP_MD_CTX_new();
    m_state->good = m_state->context && EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_state->context);
}

bool Sha256::isValid() const
{
    return m_state->good;
}

bool Sha256::update(const void *data, std::size_t size)
{
    // An empty block leaves the state as it is and never reaches the library.
    if (m_state->good && size > 0)
        m_state->good = EVP_DigestUpdate(m_state->context, data, size) == 1;
    return m_state->good;
}

bool Sha256::finish(Digest &digest)
{
    if (!m_state->good)
        return false;
    // Cleared before the final call, so a later update or second finish returns false and leaves
    // the ended context alone.
    m_state->good = false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(m_state->context, digest.data(), &length) == 1 && length == digest.size();
}

} // namespace platform
