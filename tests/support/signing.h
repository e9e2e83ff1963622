#pragma once
// A server key of a fixed seed, and documents signed with it as the release
// server signs them: 64 bytes of signature, then the signed bytes.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "base/signature.h"

namespace talvenor::test {

using Seed = std::array<std::uint8_t, ED25519_SEED_SIZE>;

// The seed whose bytes run 1, 8, 15, …: the feed's tests and the fuzz
// targets sign with it.
inline Seed counting_seed() {
    Seed seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return seed;
}

class Signer {
public:
    explicit Signer(const Seed& seed) : key_(make(seed)) {}

    const Ed25519Key& public_key() const { return key_.public_key(); }
    std::string key_hex() const { return hex_encode(key_.public_key()); }
    // The signed document of `message`.
    std::string sign(std::string_view message) const {
        Ed25519Signature signature = key_.sign(message);
        std::string document(reinterpret_cast<const char*>(signature.data()), signature.size());
        return document.append(message);
    }

private:
    static Ed25519SigningKey make(const Seed& seed) {
        auto key = Ed25519SigningKey::from_seed(seed);
        if (!key) throw std::runtime_error(key.error().text());
        return std::move(*key);
    }
    Ed25519SigningKey key_;
};

} // namespace talvenor::test
