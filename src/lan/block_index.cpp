/*
 * Maps block hashes to the places in installed files where their bytes lie. Building reads each
 * channel's state, checks the manifests of its current and previous versions and adds their
 * blocks; an unfinished installation can be added to the same table. A lookup then gives the
 * directory, file, offset and size.
 */
#include "lan/block_index.h"

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "lib/channel/state.h"

namespace talvenor::lan {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHANNELS[] = {"stable", "beta"};

// The version a directory holds: its name up to a "-repair-" tag.
std::string version_of(const std::string& dir_name) { return dir_name.substr(0, dir_name.find('-')); }

} // namespace

BlockIndex BlockIndex::build(const fs::path& games_root, std::string_view platform) {
    BlockIndex index;
    for (const char* channel : CHANNELS) {
        fs::path channel_dir = games_root / channel;
        auto state = State::load(channel_dir);
        // Whatever is absent or unreadable is passed over, so the result may be an empty index but
        // never an error.
        if (!state) continue;
        for (const auto& name : {state->current, state->previous}) {
            if (!name) continue;
            std::error_code ec;
            // symlink_status does not follow links, so a link to a directory is skipped as well.
            if (!fs::is_directory(fs::symlink_status(channel_dir / *name, ec))) continue;
            auto text = read_file(channel_dir / (*name + ".json"));
            if (!text) continue;
            auto release = PackedRelease::read(*text);
            // The manifest has to name the version its directory does: "1.4.2-repair-x" is
            // compared as "1.4.2".
            if (!release || !release->validate(platform, channel) || release->version != version_of(*name)) continue;
            index.add(channel_dir / *name, *release);
            auto& versions = index.holdings_[channel];
            // Current and previous may be two directories of one version; both are indexed, but
            // the version is listed once.
            if (std::find(versions.begin(), versions.end(), release->version) == versions.end())
                versions.push_back(release->version);
        }
    }
    return index;
}

void BlockIndex::add(const fs::path& dir, const PackedRelease& release) {
    auto dir_at = static_cast<std::uint32_t>(dirs_.size());
    dirs_.push_back(dir);
    for (const PackedAsset& asset : release.files) {
        auto file_at = static_cast<std::uint32_t>(paths_.size());
        paths_.push_back(asset.path);
        std::uint64_t offset = 0;
        for (const PackedBlock& block : asset.chunks) {
            // A hash in no digest's form names no bytes anyone could ask for.
            if (block.odd == 0) places_.try_emplace(block.hash, BlockPlace{dir_at, file_at, offset, block.size});
            // Moves on past skipped blocks too: after a skipped one of 100 bytes, the next still
            // starts at 100.
            offset += block.size;
        }
    }
}

void BlockIndex::add_partial(const fs::path& staging, const PackedRelease& release) {
    add(staging, release);
    // Replaces the channel's earlier partial version, whereas blocks added for that one stay in
    // the table.
    partial_[release.channel] = {release.version};
}

std::optional<BlockPlace> BlockIndex::find(const HashBytes& hash) const {
    auto found = places_.find(hash);
    if (found == places_.end()) return std::nullopt;
    return found->second;
}

} // namespace talvenor::lan
