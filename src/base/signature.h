#pragma once
// Ed25519: the one check of a signed document (64 bytes of signature
// followed by the signed bytes), and the signing that makes one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace talvenor {

using Ed25519Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;
inline constexpr std::size_t ED25519_SEED_SIZE = 32;

using Ed25519Signature = std::array<std::uint8_t, ED25519_SIGNATURE_SIZE>;

// Whether the 32 bytes decode to a point of the curve; a small-order point
// passes here and is refused by the verification instead. The error is the
// verifier's own.
Result<void> ed25519_check_key(const Ed25519Key& key);

// Checks a detached signature over `message` strictly (RFC 8032): canonical
// S, no small-order R or key, R compared byte for byte, no cofactor. The
// error is the verifier's own.
Result<void> ed25519_verify(const Ed25519Key& key, std::string_view signature, std::string_view message);

// The key pair of a 32-byte seed (RFC 8032's secret key), kept in
// libsodium's 64-byte form. Its secret bytes are wiped when it is destroyed
// and never leave it except as a signature.
class Ed25519SigningKey {
public:
    Ed25519SigningKey(const Ed25519SigningKey&) = delete;
    Ed25519SigningKey& operator=(const Ed25519SigningKey&) = delete;
    Ed25519SigningKey(Ed25519SigningKey&& other) noexcept;
    Ed25519SigningKey& operator=(Ed25519SigningKey&&) = delete;
    ~Ed25519SigningKey();

    static Result<Ed25519SigningKey> from_seed(std::span<const std::uint8_t, ED25519_SEED_SIZE> seed);

    const Ed25519Key& public_key() const { return public_; }
    // The detached signature of `message`; the same key and message always
    // give the same bytes.
    Ed25519Signature sign(std::string_view message) const;

private:
    Ed25519SigningKey() = default;
    std::array<std::uint8_t, 64> secret_{}; // the seed, then the public key
    Ed25519Key public_{};
};

// Overwrites bytes that held a secret, in a way the compiler may not leave
// out as a dead store.
void wipe_secret(void* data, std::size_t size);

} // namespace talvenor
