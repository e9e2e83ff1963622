#pragma once
// The release server's Ed25519 key pair: making one, keeping the secret half
// in a private file, signing catalogues and checking signed documents.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/signature.h"

namespace talvenor::publish {

using PublicKey = Ed25519Key;

// The secret half, wiped when it is destroyed.
class SecretKey {
public:
    // The key pair of a 32-byte seed; tests use fixed seeds to replay.
    static Result<SecretKey> from_seed(std::span<const std::uint8_t, 32> seed);
    // Reads a key file written by `create_key_file`; refuses a file that
    // others than its owner may read.
    static Result<SecretKey> load(const std::filesystem::path& path);

    const PublicKey& public_key() const { return key_.public_key(); }
    // The 64-byte detached signature of `message`.
    Ed25519Signature sign(std::string_view message) const { return key_.sign(message); }

private:
    explicit SecretKey(Ed25519SigningKey key) : key_(std::move(key)) {}
    Ed25519SigningKey key_;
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
