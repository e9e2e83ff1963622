#pragma once
// The staging directory of an installation: how it is opened or started
// afresh, which blocks of its files already hold their bytes, and how a
// finished file is sealed. It is the only state that survives an
// interrupted installation, so everything here must cope with whatever a
// kill or a power cut left behind.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "lib/catalogue/packed_release.h"
#include "lib/channel/state.h"
#include "lib/install/progress.h"

namespace talvenor {

// One file of the release while it is brought into the staging directory.
struct StagedFile {
    const PackedAsset& asset;
    Fd fd;
    bool executable = false;
    std::vector<std::uint64_t> offsets; // where each block starts in the file
    std::vector<bool> present;          // blocks that hold their bytes

    StagedFile(const PackedAsset& file, Fd opened, bool is_executable);
    std::size_t missing() const;
};

// A buffer for one block, of the calling thread's own: the pool's threads
// read, check and write blocks in them side by side.
std::span<std::uint8_t> thread_block_buffer(std::uint32_t size);

// Opens (creating it when missing) the staged copy of `asset` below the
// staging directory, replacing a link or anything else that stands in its
// place, and finds every block that already holds its bytes, wherever it
// lies: a resumed run keeps them all, not only a good start. Each one found
// counts in `done`.
Result<StagedFile> open_staged(int staging, const PackedAsset& asset, bool executable, ProgressBoard& board);

// The file's final length and mode, flushed to disk, then closed.
Result<void> seal(StagedFile& file);

// Where a version is assembled: ".<version>.partial" in the channel directory.
std::filesystem::path staging_dir(const std::filesystem::path& channel_dir, const std::string& version);

// Keeps the staging directory when it belongs to this very release (the
// digest of its compact form is recorded beside it), else starts it afresh.
// True when it was kept.
Result<bool> prepare_staging(const std::filesystem::path& channel_dir, const std::filesystem::path& staging,
                             const std::string& release_digest);

// What the runs that ended before this one downloaded into the staging
// directory of the release with `release_digest`: "staging.downloaded"
// beside it, {"digest":…,"downloaded":…}. 0 when there is no such record,
// or it belongs to another release.
std::uint64_t downloaded_before(const std::filesystem::path& channel_dir, const std::string& release_digest);
Result<void> save_downloaded(const std::filesystem::path& channel_dir, const std::string& release_digest,
                             std::uint64_t downloaded);
// Once the staging directory has become a version, its count goes too.
void forget_downloaded(const std::filesystem::path& channel_dir);

// A crash after the rename of the staging directory and before the state
// commit leaves a finished version directory that no state names. It becomes
// the staging directory again, so that nothing is fetched twice, but only
// when its release record is this release's, byte for byte: any other
// directory of that name is not the launcher's to take.
Result<void> adopt_unnamed(const std::filesystem::path& channel_dir, const std::filesystem::path& staging,
                           const State& state, const std::string& version, const std::string& record);

// Flushes every directory of a tree, so that every name in it is on disk.
Result<void> sync_tree(const std::filesystem::path& dir);

} // namespace talvenor
