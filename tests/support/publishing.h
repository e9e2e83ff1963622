#pragma once
// Releases for tests and benchmarks, made by the same builder as the
// publisher's tool: a key from a fixed seed, a release in one call.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "publish_lib/builder.h"
#include "publish_lib/keys.h"

namespace talvenor::test {

// The key pair of a fixed seed; different seeds give different keys.
inline publish::SecretKey test_key(std::uint8_t seed = 1) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    auto key = publish::SecretKey::from_seed(bytes);
    if (!key) throw std::runtime_error(key.error().text());
    return std::move(*key);
}

// The public key as the launcher's build setting takes it.
inline std::string test_key_hex(std::uint8_t seed = 1) { return publish::public_key_hex(test_key(seed).public_key()); }

// Publishes `game_dir` into `server_dir`; throws std::runtime_error with the
// builder's error text on failure.
inline publish::Published make_release(const std::filesystem::path& game_dir, const std::filesystem::path& server_dir,
                                       const publish::ReleaseInfo& info, const publish::SecretKey& key,
                                       const publish::PublishOptions& options = {}) {
    auto published = publish::publish_release(game_dir, server_dir, info, key, options);
    if (!published) throw std::runtime_error(published.error().text());
    return std::move(*published);
}

} // namespace talvenor::test
