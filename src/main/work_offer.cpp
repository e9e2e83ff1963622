/*
 * Adds up what an installation or an update costs the player and writes the figures into a JSON
 * record. add_offer sums the release's file sizes, then asks kept_blocks for the block hashes that
 * versions on disk already list and counts the blocks missing from them. A record that cannot be
 * read is passed over without an error.
 */
#include "main/work_offer.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/space.h"
#include "lib/install/reuse.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

using Blocks = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The block hashes by path of every version the installer reuses blocks
// from, as their release records list them; nothing when no record reads.
std::optional<Blocks> kept_blocks(const fs::path& channel_dir) {
    std::optional<Blocks> blocks;
    for (const SourcePlace& place : kept_versions(channel_dir.parent_path(), channel_dir.filename().string())) {
        if (!place.record) continue;
        auto text = read_file(*place.record);
        if (!text) continue;
        auto kept = Release::read(*text);
        if (!kept) continue;
        // An empty map still means that a record was read, and add_offer then counts every block;
        // without a value it leaves the figure out.
        if (!blocks) blocks.emplace();
        for (Asset& file : kept->files) {
            auto& hashes = (*blocks)[file.path];
            for (Chunk& block : file.chunks) hashes.insert(std::move(block.hash));
        }
    }
    return blocks;
}

} // namespace

void add_offer(nlohmann::json& record, const Release& release, const fs::path& games, const fs::path& channel_dir) {
    std::uint64_t size = 0;
    for (const Asset& file : release.files) size += file.size;
    record["game_size"] = size;
    if (auto free = free_space(games)) record["free_space"] = *free;

    auto kept = kept_blocks(channel_dir);
    if (!kept) return;
    std::uint64_t download = 0;
    for (const Asset& file : release.files) {
        auto found = kept->find(file.path);
        // A missing block is counted at each occurrence. With blocks of 4, 4 and 2 bytes of which
        // only the last is kept, 8 is added.
        for (const Chunk& block : file.chunks)
            if (found == kept->end() || !found->second.contains(block.hash)) download += block.size;
    }
    record["download_size"] = download;
}

} // namespace talvenor
