#include "main/work_offer.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/space.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

// The block hashes of each file of the current version, by path; nothing
// when the launcher has no version of its own or its record cannot be read.
std::optional<std::unordered_map<std::string, std::unordered_set<std::string>>>
current_blocks(const fs::path& channel_dir) {
    auto state = State::load(channel_dir);
    if (!state || !state->current) return std::nullopt;
    auto text = read_file(channel_dir / (*state->current + ".json"));
    if (!text) return std::nullopt;
    auto kept = Release::read(*text);
    if (!kept) return std::nullopt;
    std::unordered_map<std::string, std::unordered_set<std::string>> blocks;
    for (Asset& file : kept->files) {
        auto& hashes = blocks[file.path];
        for (Chunk& block : file.chunks) hashes.insert(std::move(block.hash));
    }
    return blocks;
}

} // namespace

void add_offer(nlohmann::json& record, const Release& release, const fs::path& games, const fs::path& channel_dir) {
    std::uint64_t size = 0;
    for (const Asset& file : release.files) size += file.size;
    record["game_size"] = size;
    if (auto free = free_space(games)) record["free_space"] = *free;

    auto kept = current_blocks(channel_dir);
    if (!kept) return;
    std::uint64_t download = 0;
    for (const Asset& file : release.files) {
        auto found = kept->find(file.path);
        for (const Chunk& block : file.chunks)
            if (found == kept->end() || !found->second.contains(block.hash)) download += block.size;
    }
    record["download_size"] = download;
}

} // namespace talvenor
