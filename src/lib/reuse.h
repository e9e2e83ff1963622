#pragma once
// Reuse of the installed game: the index of the blocks the chunker finds in
// the installed copy of a file, and the copy of the blocks a new release
// shares with it into the staged file. Reuse is per path: a file is rebuilt
// only from the file at the same path of the playable game.

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "lib/packed_release.h"
#include "lib/progress.h"
#include "lib/staging.h"

namespace talvenor {

class ReuseIndex {
public:
    // Cuts the open file from its start and hashes every block it yields.
    // The hashing runs on the pool while the cutting goes on, so indexing
    // takes about as long as the cut search alone.
    static Result<ReuseIndex> build(int source, ProgressBoard& board);

    // Where the installed file holds this block's bytes.
    std::optional<std::uint64_t> find(const PackedBlock& block) const;
    bool empty() const { return offsets_.empty(); }

private:
    // A later occurrence of the same bytes replaces an earlier one.
    std::unordered_map<HashBytes, std::uint64_t, HashBytesHasher> offsets_;
};

// Copies every missing block of `file` that the index holds from `source`,
// checking each by its hash first ("Исходный файл изменился" when the
// installed file no longer has it), and marks it present.
Result<void> reuse_blocks(StagedFile& file, int source, const ReuseIndex& index, ProgressBoard& board);

} // namespace talvenor
