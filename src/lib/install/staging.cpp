/*
 * Keeps a partly built release on disk so that an interrupted run can go on. A digest saved in the
 * channel directory ties the staging directory to one release: prepare_staging keeps or replaces
 * the directory by it, and open_staged then finds which blocks of a file already hold the right
 * bytes. Once the missing blocks are written, seal cuts the file to size, flushes and closes it.
 * The count of downloaded bytes lives in a record of its own, which carries its release's digest
 * too.
 */
#include "lib/install/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/beneath.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/record_reader.h"
#include "base/sha256.h"
#include "lib/install/release_file.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

constexpr const char* DOWNLOADED_FILE = "staging.downloaded";

} // namespace

StagedFile::StagedFile(const PackedAsset& file, Fd opened, bool is_executable)
    : asset(file), fd(std::move(opened)), executable(is_executable), present(file.chunks.size(), false) {
    offsets.reserve(file.chunks.size());
    // Each offset is the sum of the sizes before it: blocks of 4, 6 and 5 bytes start at 0, 4 and
    // 10.
    std::uint64_t at = 0;
    for (const PackedBlock& block : file.chunks) {
        offsets.push_back(at);
        at += block.size;
    }
}

// Each thread has one buffer, which its next call hands out again, so the bytes must be used
// before then. `size` may be at most MAX_BLOCK_SIZE.
std::span<std::uint8_t> thread_block_buffer(std::uint32_t size) {
    thread_local std::vector<std::uint8_t> buffer(MAX_BLOCK_SIZE);
    return std::span(buffer.data(), size);
}

std::size_t StagedFile::missing() const {
    return static_cast<std::size_t>(std::count(present.begin(), present.end(), false));
}

Result<StagedFile> open_staged(int staging, const PackedAsset& asset, bool executable, ProgressBoard& board) {
    // Opened without O_TRUNC, since the bytes of an earlier run are what the check below looks
    // for.
    Fd fd = TRY(open_release_file(staging, asset.path, O_RDWR | O_CREAT, Stray::remove));
    StagedFile file(asset, std::move(fd), executable);
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return Error::from_errno(errno, asset.path);
    auto length = static_cast<std::uint64_t>(info.st_size);

    // Blocks are checked a few at a time side by side and counted in list
    // order.
    std::size_t width = pool_width();
    // Bytes, not a vector<bool>: the threads set their own elements at once.
    std::vector<char> whole(std::min(width, asset.chunks.size()));
    for (std::size_t first = 0; first < asset.chunks.size(); first += width) {
        // Offsets only grow, so no later block can be in the file either. A newly created file has
        // length 0 and stops here at once.
        if (file.offsets[first] >= length) break;
        std::size_t count = std::min(width, asset.chunks.size() - first);
        parallel_for(count, [&](std::size_t j) {
            const PackedBlock& block = asset.chunks[first + j];
            // The slots serve every batch, so a result of the batch before must not linger.
            whole[j] = false;
            // A block cut off by the end of the file is missing: with a length of 10, one at
            // offset 8 of 4 bytes would end at 12.
            if (file.offsets[first + j] + block.size > length) return;
            auto bytes = thread_block_buffer(block.size);
            auto read = pread_full(file.fd.get(), bytes, file.offsets[first + j]);
            // A failed or short read only leaves the block missing; it does not fail the opening.
            whole[j] = read && *read && block.matches(digest(bytes));
        });
        for (std::size_t j = 0; j < count; ++j) {
            if (!whole[j]) continue;
            file.present[first + j] = true;
            TRY(board.update([&](Progress& p) { p.done += asset.chunks[first + j].size; }));
        }
    }
    return file;
}

Result<void> seal(StagedFile& file) {
    // Blocks land in any order, so the file has grown to its last block
    // written; bytes of an interrupted run beyond its end are cut off.
    if (::ftruncate(file.fd.get(), static_cast<off_t>(file.asset.size)) != 0)
        return Error::from_errno(errno, file.asset.path);
    // The mode is flushed with the data: after a power cut the game must
    // still be executable.
    if (file.executable && ::fchmod(file.fd.get(), 0755) != 0) return Error::from_errno(errno, file.asset.path);
    if (::fsync(file.fd.get()) != 0) return Error::from_errno(errno, file.asset.path);
    // An error of the close counts as well, and the descriptor is gone afterwards, so no block can
    // be written after sealing.
    return naming(file.fd.close(), file.asset.path);
}

// Version "1.4" gives ".1.4.partial" inside the channel directory.
std::filesystem::path staging_dir(const std::filesystem::path& channel_dir, const std::string& version) {
    return channel_dir / ("." + version + ".partial");
}

// True when the blocks of an earlier run are kept, false when the directory starts out empty.
Result<bool> prepare_staging(const fs::path& channel_dir, const fs::path& staging, const std::string& release_digest) {
    std::error_code ec;
    // The link itself is looked at, not its target, so even a dangling link counts as existing and
    // is removed below.
    bool exists = fs::exists(fs::symlink_status(staging, ec));
    if (exists) {
        auto recorded = read_file(channel_dir / "staging.sha256");
        if (recorded && *recorded == release_digest && fs::is_directory(fs::symlink_status(staging, ec))) return true;
        Fd channel = TRY(open_directory(channel_dir));
        TRY(remove_beneath(channel.get(), staging.filename().c_str()));
    }
    // Saved after the old directory is gone and before the new one is made: a stop in between
    // leaves a digest without a directory, never old blocks under the new digest.
    TRY(save(channel_dir / "staging.sha256", release_digest));
    if (::mkdir(staging.c_str(), 0777) != 0 && errno != EEXIST) return Error::from_errno(errno, staging);
    return false;
}

std::uint64_t downloaded_before(const fs::path& channel_dir, const std::string& release_digest) {
    static constexpr record::Field FIELDS[] = {{"digest", record::Type::text}, {"downloaded", record::Type::u64}};
    static constexpr record::Schema SCHEMA = {"Downloaded", FIELDS, record::Form::object, record::Unknown::ignored};
    struct Count : record::Sink {
        std::string digest;
        std::uint64_t downloaded = 0;
        // The field's index can be ignored, as the schema has one text and one number.
        void text(std::size_t, std::string&& value) override { digest = std::move(value); }
        void number(std::size_t, std::uint64_t value) override { downloaded = value; }
    } count;
    // A count that cannot be read, or one of another release, is no count.
    auto text = read_file(channel_dir / DOWNLOADED_FILE);
    if (!text || !record::read(*text, SCHEMA, count, record::Positions::omitted)) return 0;
    return count.digest == release_digest ? count.downloaded : 0;
}

Result<void> save_downloaded(const fs::path& channel_dir, const std::string& release_digest, std::uint64_t downloaded) {
    nlohmann::ordered_json record = {{"digest", release_digest}, {"downloaded", downloaded}};
    return save(channel_dir / DOWNLOADED_FILE, record.dump());
}

// A missing file or a failed removal is ignored.
void forget_downloaded(const fs::path& channel_dir) {
    std::error_code ec;
    fs::remove(channel_dir / DOWNLOADED_FILE, ec);
}

// Turns a version directory that the state does not name back into the staging directory, so that
// its blocks can be kept. Its record must equal `record` byte for byte. For version "1.4" the
// names "1.4" and "1.4-repair-2" qualify, "1.40" does not.
Result<void> adopt_unnamed(const fs::path& channel_dir, const fs::path& staging, const State& state,
                           const std::string& version, const std::string& record) {
    std::error_code ec;
    // A staging directory already there takes precedence.
    if (fs::exists(fs::symlink_status(staging, ec))) return {};
    for (const auto& entry : fs::directory_iterator(channel_dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name != version && !name.starts_with(version + "-repair-")) continue;
        // These two are the installed versions; renaming one would take it away from the state
        // that names it.
        if (name == state.current || name == state.previous) continue;
        if (!fs::is_directory(entry.symlink_status(ec))) continue;
        auto recorded = read_file(channel_dir / (name + ".json"));
        if (!recorded || *recorded != record) continue;
        if (::rename(entry.path().c_str(), staging.c_str()) != 0) return Error::from_errno(errno, entry.path());
        // The record goes only after the rename succeeded, and a failure to remove it does not
        // undo the adoption.
        fs::remove(channel_dir / (name + ".json"), ec);
        return {};
    }
    if (ec) return Error::from_errno(ec.value(), channel_dir);
    return {};
}

// Flushes the directories, not the files' contents, which seal has flushed; `dir` itself comes
// last. Links to directories are passed over, because is_directory alone would follow them.
Result<void> sync_tree(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec)) TRY(sync_directory(it->path()));
    if (ec) return Error::from_errno(ec.value(), dir);
    return sync_directory(dir);
}

} // namespace talvenor
