#pragma once
// The release server's Ed25519 key pair: making one, keeping the secret half
// in a private file, signing catalogues and checking signed documents.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor::publish {

using PublicKey = std::array<std::uint8_t, 32>;

// The secret half. Its bytes are wiped when it is destroyed and never leave
// this type except as a signature.
class SecretKey {
public:
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&&) = delete;
    ~SecretKey();

    // The key pair of a 32-byte seed; tests use fixed seeds to replay.
    static Result<SecretKey> from_seed(std::span<const std::uint8_t, 32> seed);
    // Reads a key file written by `create_key_file`; refuses a file that
    // others than its owner may read.
    static Result<SecretKey> load(const std::filesystem::path& path);

    const PublicKey& public_key() const { return public_; }
    // The 64-byte detached signature of `message`.
    std::array<std::uint8_t, 64> sign(std::string_view message) const;

private:
    SecretKey() = default;
    std::array<std::uint8_t, 64> secret_{}; // libsodium's seed ‖ public key form
    PublicKey public_{};
};

// Writes a new key pair's secret half to `path`, which must not exist yet
// (mode 0600, created exclusively, flushed), and returns the public key as
// 64 lowercase hexadecimal characters, the launcher's TALVENOR_SERVER_KEY.
Result<std::string> create_key_file(const std::filesystem::path& path);

// 64 hexadecimal characters to a public key.
Result<PublicKey> parse_public_key(std::string_view hex);
std::string public_key_hex(const PublicKey& key);

// Checks a signed document (64-byte signature, then the signed bytes) and
// returns the signed bytes.
Result<std::string_view> open_signed(std::string_view document, const PublicKey& key);

} // namespace talvenor::publish
