#pragma once
// What this computer may give to others: every block of every file listed
// in the release records of the versions it keeps, in either channel, found
// by the block's hash. A request names a hash and nothing else, so no text
// from the network ever becomes part of a path.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "lib/catalogue/packed_release.h"

namespace talvenor::lan {

// Where one block lies: a file of a kept version directory.
struct BlockPlace {
    std::uint32_t dir = 0;  // into BlockIndex::dirs
    std::uint32_t file = 0; // into BlockIndex::paths
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// Versions held, by channel: what the announcement tells the others.
using Holdings = std::map<std::string, std::vector<std::string>>;

class BlockIndex {
public:
    // Reads the state and the release records of both channels below the
    // games root. A channel whose state or record cannot be read simply
    // gives nothing.
    static BlockIndex build(const std::filesystem::path& games_root, std::string_view platform);
    // Adds the blocks of a release being installed into `staging`: only
    // those already written there will pass the server's check.
    void add_partial(const std::filesystem::path& staging, const PackedRelease& release);

    std::optional<BlockPlace> find(const HashBytes& hash) const;
    const std::filesystem::path& dir(const BlockPlace& place) const { return dirs_[place.dir]; }
    const std::string& path(const BlockPlace& place) const { return paths_[place.file]; }
    const Holdings& holdings() const { return holdings_; }
    // Versions being installed, by channel.
    const Holdings& partial() const { return partial_; }
    std::size_t size() const { return places_.size(); }

private:
    void add(const std::filesystem::path& dir, const PackedRelease& release);

    std::vector<std::filesystem::path> dirs_;
    std::vector<std::string> paths_;
    std::unordered_map<HashBytes, BlockPlace, HashBytesHasher> places_;
    Holdings holdings_;
    Holdings partial_;
};

} // namespace talvenor::lan
