#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace platform {

// Incremental SHA-256 through the system's own crypto library (BCrypt on Windows,
// libcrypto elsewhere), which is several times faster than a portable implementation.
class Sha256
{
public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // False when the library could not set up a hash; the caller then needs another way.
    bool isValid() const;
    // Adds bytes to the hash; false once anything has failed.
    bool update(const void *data, std::size_t size);
    // Ends the hash and gives its digest; false when the hash failed at any point.
    // Nothing can be added afterwards.
    bool finish(Digest &digest);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace platform
