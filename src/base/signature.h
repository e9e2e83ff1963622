#pragma once
// The one Ed25519 check of the launcher: the catalogue and the launcher
// manifest are both 64 bytes of signature followed by the signed bytes,
// under the one server key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace talvenor {

using Ed25519Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t ED25519_SIGNATURE_SIZE = 64;

// Whether the 32 bytes decode to a point of the curve; a small-order point
// passes here and is refused by the verification instead. The error is the
// verifier's own.
Result<void> ed25519_check_key(const Ed25519Key& key);

// Checks a detached signature over `message` strictly (RFC 8032): canonical
// S, no small-order R or key, R compared byte for byte, no cofactor. The
// error is the verifier's own.
Result<void> ed25519_verify(const Ed25519Key& key, std::string_view signature, std::string_view message);

} // namespace talvenor
