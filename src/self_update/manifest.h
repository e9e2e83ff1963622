#pragma once
// The signed launcher manifest: which launcher version the release server
// offers and the SHA-256 of each platform's launcher archive.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/catalogue/feed.h"

namespace talvenor::self_update {

// The largest signed manifest accepted, as a download and inside the staged
// launcher file.
inline constexpr std::size_t MAX_SIGNED_SIZE = 65536;
// The largest launcher archive, and the largest executable extracted from it.
inline constexpr std::size_t MAX_ARCHIVE_SIZE = 67108864;

struct Manifest {
    std::string kind;
    std::string version;
    std::map<std::string, std::string> archives; // platform -> SHA-256 as hex
};

// Reads a manifest strictly: exactly the three members, in an object or as
// an array in the order kind, version, archives; unknown or repeated members
// are errors. No rule beyond the JSON types is checked here.
Result<Manifest> parse_manifest(std::string_view json);

// Checks the 64-byte Ed25519 signature in front of the manifest strictly and
// only then reads the manifest and its rules.
Result<Manifest> verified(const Feed::Key& key, std::string_view signed_bytes);

} // namespace talvenor::self_update
