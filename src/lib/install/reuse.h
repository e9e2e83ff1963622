#pragma once
// Reuse of what is already on this computer: every version directory the
// launcher keeps in either channel, the game beside the launcher and a
// folder the player names. They are only ever read, and nothing they hold
// is trusted: each block is found by its hash and every staged file is
// checked against the catalogue before the switch. Reuse is per path: a
// file is rebuilt from the files at the same path of the sources.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "lib/catalogue/packed_release.h"
#include "lib/install/progress.h"
#include "lib/install/staging.h"

namespace talvenor {

// A directory that may hold blocks, and the release record that describes
// it when the launcher installed it itself.
struct SourcePlace {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> record;
};

// The version directories that the state files of both channels below the
// games root name as current or previous, this channel's first, each with
// its release record.
std::vector<SourcePlace> kept_versions(const std::filesystem::path& games_root, std::string_view channel);

// One opened source. Its record, when it reads, only steers which files are
// read and lets a file listed with the very same blocks be copied whole
// without being cut: the bytes are checked all the same.
class Source {
public:
    // Places that do not open are left out, and so are repeated ones.
    static std::vector<Source> open(const std::vector<SourcePlace>& places);

    int dir() const { return dir_.get(); }
    // The record's file at that path, if it has a record and lists one.
    const PackedAsset* listed(std::string_view path) const;
    bool has_record() const { return record_.has_value(); }

private:
    Fd dir_;
    std::optional<PackedRelease> record_;
    std::unordered_map<std::string_view, const PackedAsset*> by_path_;
};

class ReuseIndex {
public:
    // Cuts the open file from its start and hashes every block it yields
    // from the bytes the cut read, on the pool, so that the file is read
    // once. A read error ends the index where it came: what was indexed
    // before still serves.
    static Result<ReuseIndex> build(int source, ProgressBoard& board);

    // Where the installed file holds this block's bytes.
    std::optional<std::uint64_t> find(const PackedBlock& block) const;
    bool empty() const { return offsets_.empty(); }

private:
    // A later occurrence of the same bytes replaces an earlier one.
    std::unordered_map<HashBytes, std::uint64_t, HashBytesHasher> offsets_;
};

// Copies every missing block of `file` that the index holds from `source`
// in the kernel, runs of neighbouring blocks in one call, and marks them
// present. The bytes copied are not read again here: the staged file's
// final check covers them, and `recheck_copies` tells a changed source
// from other damage when that check fails. True when it copied anything.
Result<bool> reuse_blocks(StagedFile& file, int source, const ReuseIndex& index, ProgressBoard& board);

// Whether `listed`, a file of a source's record, has exactly the blocks of
// `asset` at the same offsets, so that the whole file may be copied.
bool same_blocks(const PackedAsset& listed, const PackedAsset& asset);

// Copies the source's whole file into the staged one and checks the copy
// against the catalogue in one read. True when it matches: then every
// block is present and the file needs no further check. Otherwise the
// staged file is emptied and nothing counts as present.
Result<bool> copy_whole(StagedFile& file, int source, ProgressBoard& board);

// After a failed final check of a staged file that got kernel copies:
// "Исходный файл изменился" when one of its blocks no longer holds its
// bytes, nothing otherwise.
Result<void> recheck_copies(int staging, const PackedAsset& asset);

} // namespace talvenor
