#pragma once
// A release as the installer holds it while it works: each block's hash as
// its 32 bytes instead of a string of 64 digits, so that a large game's
// catalogue costs 40 bytes a block rather than about three times that.
// Packing is lossless: `unpack` gives back the very release, down to hashes
// the publisher wrote in an unusual way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/catalogue/release.h"

namespace talvenor {

using HashBytes = std::array<std::uint8_t, 32>;

// The bytes of a hash written as 64 lowercase hex digits, the only form a
// digest takes; nothing for any other text.
std::optional<HashBytes> hash_bytes(std::string_view text);

struct PackedBlock {
    std::uint32_t size = 0;
    // 0 when `hash` holds the block's hash. Otherwise the hash text was not a
    // digest's form, no block can match it, and its text is kept in
    // PackedAsset::odd_hashes[odd - 1].
    std::uint32_t odd = 0;
    HashBytes hash{};

    // Whether `digest` (as `digest()` writes it) is this block's hash.
    bool matches(std::string_view digest) const;
};

struct PackedAsset {
    std::string path;
    std::string hash;
    std::uint64_t size = 0;
    bool executable = false;
    std::vector<PackedBlock> chunks;
    // Objects are few (one per several MiB) and name their URL by the hash
    // text, so they stay as they came.
    std::vector<Chunk> objects;
    std::vector<std::string> odd_hashes;
};

struct PackedRelease {
    std::string platform;
    std::string channel;
    std::string version;
    std::string title;
    std::string notes;
    std::vector<PackedAsset> files;

    // Reads the catalogue's text straight into this form, by the rules and
    // with the messages of `Release::read`, so that the text and a release
    // of strings are never held together. `passed`, when given, is told
    // how much of the text lies behind, so that it can be given back.
    static Result<PackedRelease> read(std::string_view json, const std::function<void(std::size_t)>& passed = {});
    // Each file's block strings are freed as soon as that file is packed.
    static PackedRelease pack(Release&& release);
    // `Release::validate` on this form: the same rules in the same order,
    // so the same first message.
    Result<void> validate(std::string_view platform, std::string_view channel) const;
    Release unpack() const;
    // The bytes of `unpack().write()`, made without unpacking, in one
    // allocation of the exact size.
    std::string write() const;
    // The release with its files' paths, sizes and hashes but no blocks:
    // all that the final check of a directory reads.
    Release files_only() const;
};

// For maps keyed by a hash: its first bytes are already uniformly spread.
struct HashBytesHasher {
    std::size_t operator()(const HashBytes& hash) const;
};

} // namespace talvenor
