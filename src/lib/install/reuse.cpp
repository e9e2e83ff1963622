#include "lib/install/reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "base/beneath.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "lib/channel/state.h"
#include "lib/chunker/chunker.h"
#include "lib/install/verify.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

constexpr const char* PHASE_INDEXING = "Проверяем файлы";
constexpr const char* PHASE_REUSING = "Собираем игру";

struct Entry {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool hashed = false;
    HashBytes hash{};
};

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

} // namespace

std::vector<SourcePlace> kept_versions(const fs::path& games_root, std::string_view channel) {
    std::vector<SourcePlace> places;
    std::vector<std::string> channels{std::string(channel)};
    for (const char* other : {"stable", "beta"})
        if (other != channel) channels.emplace_back(other);
    for (const std::string& name : channels) {
        fs::path channel_dir = games_root / name;
        // A channel that cannot be read gives no blocks; it fails nothing.
        auto state = State::load(channel_dir);
        if (!state) continue;
        for (const auto& version : {state->current, state->previous})
            if (version) places.push_back({channel_dir / *version, channel_dir / (*version + ".json")});
    }
    return places;
}

std::vector<Source> Source::open(const std::vector<SourcePlace>& places) {
    std::vector<Source> sources;
    std::vector<fs::path> seen;
    for (const SourcePlace& place : places) {
        if (std::any_of(seen.begin(), seen.end(), [&](const fs::path& p) { return same_path(p, place.dir); })) continue;
        auto dir = open_directory(place.dir);
        if (!dir) continue;
        seen.push_back(place.dir);
        Source source;
        source.dir_ = std::move(*dir);
        // The record is the launcher's own, but a damaged one only costs
        // the shortcut it would give.
        if (place.record)
            if (auto text = read_file(*place.record))
                if (auto record = PackedRelease::read(*text)) source.record_ = std::move(*record);
        if (source.record_)
            for (const PackedAsset& file : source.record_->files) source.by_path_.emplace(file.path, &file);
        sources.push_back(std::move(source));
    }
    return sources;
}

const PackedAsset* Source::listed(std::string_view path) const {
    auto found = by_path_.find(path);
    return found == by_path_.end() ? nullptr : found->second;
}

Result<ReuseIndex> ReuseIndex::build(int source, ProgressBoard& board) {
    ReuseIndex index;
    // Entries of a deque stay in place while others are appended.
    std::deque<Entry> entries;
    if (::lseek(source, 0, SEEK_SET) != 0) return index;
    Chunker chunker = chunks(source);
    // Each block is hashed on the pool straight from the chunker's buffer
    // while the cut goes on, and the cut waits for the hashes only before
    // the buffer moves: the file is read once and no block is copied.
    // Declared last, so that its tasks end before what they read goes.
    TaskGroup group;
    while (true) {
        if (chunker.moves_on_next()) group.wait();
        auto next = chunker.next();
        // A read error ends the index there; what it holds still serves.
        if (!next || !*next) break;
        const Block& block = **next;
        Entry& entry = entries.emplace_back(Entry{block.offset, block.length});
        group.run([&entry, bytes = block.bytes] {
            if (auto hash = hash_bytes(digest(bytes))) {
                entry.hash = *hash;
                entry.hashed = true;
            }
        });
        TRY(board.update([](Progress& p) { p.phase = PHASE_INDEXING; }));
    }
    group.wait();
    for (const Entry& entry : entries)
        if (entry.hashed) index.offsets_[entry.hash] = entry.offset;
    return index;
}

std::optional<std::uint64_t> ReuseIndex::find(const PackedBlock& block) const {
    // The index holds digests only, which a block with an odd hash text never equals.
    if (block.odd != 0) return std::nullopt;
    auto found = offsets_.find(block.hash);
    if (found == offsets_.end()) return std::nullopt;
    return found->second;
}

Result<bool> reuse_blocks(StagedFile& file, int source, const ReuseIndex& index, ProgressBoard& board) {
    const auto& blocks = file.asset.chunks;
    bool copied = false;
    for (std::size_t k = 0; k < blocks.size();) {
        std::optional<std::uint64_t> from;
        if (file.present[k] || !(from = index.find(blocks[k]))) {
            ++k;
            continue;
        }
        // A run: the next missing blocks that follow each other in the
        // source too, copied in one call.
        std::size_t end = k + 1;
        std::uint64_t length = blocks[k].size;
        while (end < blocks.size() && !file.present[end]) {
            auto next = index.find(blocks[end]);
            if (!next || *next != *from + length) break;
            length += blocks[end].size;
            ++end;
        }
        auto whole = copy_range(source, *from, file.fd.get(), file.offsets[k], length);
        if (!whole) return Error("Исходный файл изменился", std::move(whole).error());
        if (!*whole) return Error("Исходный файл изменился");
        copied = true;
        for (std::size_t i = k; i < end; ++i) file.present[i] = true;
        TRY(board.update([&](Progress& p) {
            p.reused += length;
            p.done += length;
            p.phase = PHASE_REUSING;
        }));
        k = end;
    }
    return copied;
}

bool same_blocks(const PackedAsset& listed, const PackedAsset& asset) {
    if (listed.size != asset.size || listed.hash != asset.hash || listed.chunks.size() != asset.chunks.size())
        return false;
    for (std::size_t i = 0; i < asset.chunks.size(); ++i) {
        const PackedBlock& a = listed.chunks[i];
        const PackedBlock& b = asset.chunks[i];
        if (a.size != b.size || a.odd != 0 || b.odd != 0 || a.hash != b.hash) return false;
    }
    return true;
}

Result<bool> copy_whole(StagedFile& file, int source, ProgressBoard& board) {
    const PackedAsset& asset = file.asset;
    std::uint64_t already = 0;
    for (std::size_t i = 0; i < asset.chunks.size(); ++i)
        if (file.present[i]) already += asset.chunks[i].size;
    auto empty = [&]() -> Result<bool> {
        if (::ftruncate(file.fd.get(), 0) != 0) return Error::from_errno(errno, asset.path);
        std::fill(file.present.begin(), file.present.end(), false);
        TRY(board.update([&](Progress& p) { p.done -= already; }));
        return false;
    };
    auto copied = copy_range(source, 0, file.fd.get(), 0, asset.size);
    // A source that cannot be read whole is no source for this file.
    if (!copied || !*copied) return empty();
    if (::ftruncate(file.fd.get(), static_cast<off_t>(asset.size)) != 0) return Error::from_errno(errno, asset.path);
    auto hashed = naming(hash_file(file.fd.get()), asset.path);
    if (!hashed) return std::move(hashed).error();
    if (hashed->size != asset.size || hashed->hash != asset.hash) return empty();
    std::fill(file.present.begin(), file.present.end(), true);
    TRY(board.update([&](Progress& p) {
        p.reused += asset.size - already;
        p.done += asset.size - already;
        p.phase = PHASE_REUSING;
    }));
    return true;
}

Result<void> recheck_copies(int staging, const PackedAsset& asset) {
    auto opened = open_file_beneath(staging, asset.path, O_RDONLY, Stray::refuse);
    if (!opened) return {};
    std::uint64_t at = 0;
    for (const PackedBlock& block : asset.chunks) {
        auto bytes = thread_block_buffer(block.size);
        auto whole = pread_full(opened->get(), bytes, at);
        if (whole && *whole && !block.matches(digest(bytes))) return Error("Исходный файл изменился");
        at += block.size;
    }
    return {};
}

} // namespace talvenor
