#include "lib/reuse.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "base/fd.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "lib/chunker.h"

namespace talvenor {

namespace {

constexpr const char* PHASE_INDEXING = "Проверяем файлы";
constexpr const char* PHASE_REUSING = "Собираем игру";

struct Entry {
    std::uint64_t offset;
    std::uint32_t length;
    bool hashed = false;
    HashBytes hash{};
};

} // namespace

Result<ReuseIndex> ReuseIndex::build(int source, ProgressBoard& board) {
    ReuseIndex index;
    // Workers read the bytes again from the page cache with pread; a block
    // they cannot read whole is left out of the index, which only means it
    // is downloaded instead of copied. Entries of a deque stay in place
    // while others are appended.
    std::deque<Entry> entries;
    {
        TaskGroup group;
        if (::lseek(source, 0, SEEK_SET) != 0) return Error::from_errno(errno);
        Chunker chunker = chunks(source);
        while (true) {
            auto next = chunker.next();
            if (!next) {
                group.wait();
                return std::move(next).error();
            }
            if (!*next) break;
            Entry& entry = entries.emplace_back(Entry{(*next)->offset, (*next)->length});
            group.run([&entry, source] {
                auto bytes = thread_block_buffer(entry.length);
                auto whole = pread_full(source, bytes, entry.offset);
                if (!whole || !*whole) return;
                if (auto hash = hash_bytes(digest(bytes))) {
                    entry.hash = *hash;
                    entry.hashed = true;
                }
            });
            if (auto reported = board.update([](Progress& p) { p.phase = PHASE_INDEXING; }); !reported) {
                group.wait();
                return std::move(reported).error();
            }
        }
        group.wait();
    }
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

Result<void> reuse_blocks(StagedFile& file, int source, const ReuseIndex& index, ProgressBoard& board) {
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < file.present.size(); ++i)
        if (!file.present[i] && index.find(file.asset.chunks[i])) wanted.push_back(i);

    // A few blocks are read, checked and written side by side, then
    // counted in list order, each with the error it met.
    std::size_t width = pool_width();
    std::vector<Result<void>> outcome(width);
    for (std::size_t first = 0; first < wanted.size(); first += width) {
        std::size_t count = std::min(width, wanted.size() - first);
        parallel_for(count, [&](std::size_t j) {
            std::size_t k = wanted[first + j];
            const PackedBlock& block = file.asset.chunks[k];
            auto bytes = thread_block_buffer(block.size);
            outcome[j] = [&]() -> Result<void> {
                bool whole = TRY(pread_full(source, bytes, *index.find(block)));
                if (!whole || !block.matches(digest(bytes))) return Error("Исходный файл изменился");
                return pwrite_full(file.fd.get(), bytes, file.offsets[k]);
            }();
        });
        for (std::size_t j = 0; j < count; ++j) {
            TRY(std::move(outcome[j]));
            std::size_t k = wanted[first + j];
            file.present[k] = true;
            TRY(board.update([&](Progress& p) {
                p.reused += file.asset.chunks[k].size;
                p.done += file.asset.chunks[k].size;
                p.phase = PHASE_REUSING;
            }));
        }
    }
    return {};
}

} // namespace talvenor
