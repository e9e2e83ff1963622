#include "lib/install/install.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/beneath.h"
#include "base/files.h"
#include "base/pool.h"
#include "build_config.h"
#include "lib/catalogue/feed.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"
#include "lib/channel/state.h"
#include "lib/channel/tidy.h"
#include "lib/install/block_source.h"
#include "lib/install/download.h"
#include "lib/install/reuse.h"
#include "lib/install/space.h"
#include "lib/install/staging.h"
#include "lib/install/verify.h"

namespace talvenor {

namespace fs = std::filesystem;

InstallOptions::InstallOptions() : requests(build::REQUESTS_IN_FLIGHT), connections(build::CONNECTIONS) {}

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The largest request: whole objects on a large game, so that each costs
// one round trip for many megabytes; on a small game runs are cut finer, so
// that every request slot has work and one file still fills the line.
std::uint64_t request_cap(std::uint64_t total, std::size_t requests) {
    return std::clamp<std::uint64_t>(total / std::max<std::size_t>(1, requests), MiB, 16 * MiB);
}

// glibc keeps freed heap pages mapped, and the catalogue's text, its parse
// and a release's strings leave megabytes of them, more the larger the
// game, which the download's few large buffers would not fill again.
// Under AddressSanitizer the heap is the sanitizer's, not glibc's, and
// glibc's trim run by two installations at once there faults.
#if defined(__SANITIZE_ADDRESS__)
#define TALVENOR_OWN_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVENOR_OWN_HEAP 0
#endif
#endif
#ifndef TALVENOR_OWN_HEAP
#define TALVENOR_OWN_HEAP 1
#endif
void give_back_freed_memory() {
#if defined(__GLIBC__) && TALVENOR_OWN_HEAP
    ::malloc_trim(0);
#endif
}

// The name of the new version directory: the version, or when that exists
// already (a repair), the version with a fresh "-repair-" tag.
Result<std::string> version_dir_name(const fs::path& channel_dir, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(channel_dir / version, ec))) return version;
    fs::path probe = TRY(make_fresh(channel_dir, "repair-", [](const fs::path& name) -> Result<bool> {
        if (::mkdir(name.c_str(), 0700) == 0) return true;
        if (errno == EEXIST) return false;
        return Error::from_errno(errno, name);
    }));
    ::rmdir(probe.c_str());
    return version + "-" + probe.filename().string();
}

// The disk space the staging directory still takes until every file has its
// whole size: what each staged file lacks of its size in allocated blocks,
// so that holes between blocks that landed out of order count as missing.
// Reused copies and downloads alike are written there.
std::uint64_t space_needed(int staging, const PackedRelease& packed) {
    std::uint64_t needed = 0;
    for (const PackedAsset& file : packed.files) {
        struct stat info {};
        std::uint64_t held = 0;
        if (::fstatat(staging, file.path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            held = static_cast<std::uint64_t>(info.st_blocks) * 512;
        if (held < file.size) needed += file.size - held;
    }
    return needed;
}

// The places that may give blocks, in the order they are asked: the
// playable game, the kept versions of both channels, then the caller's.
std::vector<Source> open_sources(const fs::path& channel_dir, const std::optional<fs::path>& source,
                                 const std::vector<fs::path>& extra) {
    std::vector<SourcePlace> kept = kept_versions(channel_dir.parent_path(), channel_dir.filename().string());
    std::vector<SourcePlace> places;
    if (source) {
        // The playable game is usually a kept version itself, and then its
        // record comes with it.
        auto same = std::find_if(kept.begin(), kept.end(), [&](const SourcePlace& place) {
            return place.dir.lexically_normal() == source->lexically_normal();
        });
        places.push_back(same != kept.end() ? *same : SourcePlace{*source, std::nullopt});
    }
    places.insert(places.end(), kept.begin(), kept.end());
    for (const fs::path& dir : extra) places.push_back({dir, std::nullopt});
    return Source::open(places);
}

// Whether a source's record says its file at that path holds any block the
// staged file still lacks; a source without a record has to be cut to know.
bool may_hold(const Source& source, const StagedFile& file) {
    if (!source.has_record()) return true;
    const PackedAsset* listed = source.listed(file.asset.path);
    if (!listed) return false;
    std::unordered_set<HashBytes, HashBytesHasher> hashes;
    for (const PackedBlock& block : listed->chunks)
        if (block.odd == 0) hashes.insert(block.hash);
    for (std::size_t i = 0; i < file.present.size(); ++i)
        if (!file.present[i] && file.asset.chunks[i].odd == 0 && hashes.contains(file.asset.chunks[i].hash))
            return true;
    return false;
}

// The first source whose record lists this very file, block for block, and
// that has a file at its path: that file is copied whole instead of cut.
const Source* whole_source(const std::vector<Source>& sources, const PackedAsset& asset) {
    for (const Source& source : sources) {
        const PackedAsset* listed = source.listed(asset.path);
        if (listed && same_blocks(*listed, asset)) return &source;
    }
    return nullptr;
}

// Brings one file as far as the machine alone can: the blocks in place are
// found and the sources' blocks copied, each source cut only while the file
// still lacks blocks it may hold; what is still missing is asked of `blocks`
// (the local network) and then handed to the download. `copied` tells
// whether any block came by a kernel copy.
Result<void> stage_file(int staging, const std::vector<Source>& sources, const PackedAsset& asset, bool executable,
                        std::uint64_t cap, BlockSource* blocks, ProgressBoard& board, Downloads& downloads,
                        bool& copied) {
    auto file = std::make_shared<StagedFile>(TRY(open_staged(staging, asset, executable, board)));
    for (const Source& source : sources) {
        if (file->missing() == 0) break;
        if (!may_hold(source, *file)) continue;
        // Anything but a regular file at that path of a source, or none at
        // all, is simply no source.
        auto installed = open_file_beneath(source.dir(), asset.path, O_RDONLY, Stray::refuse);
        if (!installed) continue;
        ReuseIndex index = TRY(ReuseIndex::build(installed->get(), board));
        if (!index.empty() && TRY(reuse_blocks(*file, installed->get(), index, board))) copied = true;
    }
    if (file->missing() > 0 && blocks) TRY(blocks->fill(*file, board));
    if (file->missing() == 0) return seal(*file);
    auto pieces = TRY(plan_pieces(file, cap));
    downloads.add(file, std::move(pieces));
    return {};
}

// A file that a source's record lists with the same blocks: copied whole
// and checked in one read. False when the copy does not match, and the file
// goes the long way.
Result<bool> stage_whole(int staging, const Source& source, const PackedAsset& asset, bool executable,
                         ProgressBoard& board, bool& checked) {
    StagedFile file = TRY(open_staged(staging, asset, executable, board));
    if (file.missing() == 0) {
        TRY(seal(file));
        return true;
    }
    auto installed = open_file_beneath(source.dir(), asset.path, O_RDONLY, Stray::refuse);
    if (!installed) return false;
    if (!TRY(copy_whole(file, installed->get(), board))) return false;
    TRY(seal(file));
    checked = true;
    return true;
}

// The switch: the record, the rename, the state commit and the removal of
// the version that drops out.
Result<void> switch_to(const fs::path& channel_dir, const fs::path& staging, State& state,
                       const PackedRelease& packed) {
    // Every name inside the staging directory must be on disk before the
    // state file can point at it.
    TRY(sync_tree(staging));
    std::string name = TRY(version_dir_name(channel_dir, packed.version));
    // The record goes first, so that a version directory never exists
    // without it: a directory that a crash left unnamed by the state is only
    // taken back when its record is the release's own. The record's text is
    // made only now, so that it is not held through the whole installation.
    TRY(save(channel_dir / (name + ".json"), packed.write()));
    if (::rename(staging.c_str(), (channel_dir / name).c_str()) != 0)
        return Error::from_errno(errno, channel_dir / name);
    TRY(sync_directory(channel_dir));
    std::optional<std::string> dropped = state.previous;
    state.previous = state.current;
    state.current = name;
    state.newest = packed.version;
    TRY(state.commit(channel_dir));
    if (dropped && dropped != state.previous && *dropped != name) {
        if (auto channel = open_directory(channel_dir)) (void)remove_beneath(channel->get(), dropped->c_str());
        std::error_code ec;
        fs::remove(channel_dir / (*dropped + ".json"), ec);
    }
    return {};
}

// A catalogue that corrects only the title or notes of the installed
// version names the very files the player has, so it is taken by rewriting
// that version's record: no copy, no download. The installed files are
// checked first, so that a damaged installation is still repaired when the
// player asks for it with such a catalogue. A catalogue identical to the
// record is a request for repair and is not taken here.
Result<bool> retitle(const fs::path& channel_dir, State& state, const PackedRelease& packed,
                     const std::string& record) {
    if (!state.current) return false;
    const std::string& name = *state.current;
    if (name != packed.version && !name.starts_with(packed.version + "-repair-")) return false;
    auto text = read_file(channel_dir / (name + ".json"));
    if (!text || *text == record) return false;
    // The packed form, as the installer holds releases, for its memory.
    auto installed = PackedRelease::read(*text);
    if (!installed) return false;
    installed->title = packed.title;
    installed->notes = packed.notes;
    if (installed->write() != record) return false;
    if (!verify(channel_dir / name, packed.files_only())) return false;
    TRY(save(channel_dir / (name + ".json"), record));
    state.newest = packed.version;
    TRY(state.commit(channel_dir));
    return true;
}

} // namespace

Result<Progress> install(const fs::path& channel_dir, const std::optional<fs::path>& source, Feed& feed,
                         PackedRelease packed, const Reporter& report, InstallOptions options) {
    auto held = TRY(options.take_lock ? options.take_lock(channel_dir) : lock(channel_dir));
    State state = TRY(State::load(channel_dir));
    TRY(packed.validate(packed.platform, packed.channel));
    if (state.newest && TRY(compare_versions(packed.version, *state.newest)) < 0) return Error("Устаревший выпуск");
    // What killed runs left behind goes only once this install is sure to
    // change the channel: a refused one leaves everything as it found it.
    // A failure there stops nothing.
    (void)tidy_channel(channel_dir, state);

    fs::path staging = staging_dir(channel_dir, packed.version);
    Progress start{"Подготовка", 0, 0, 0, 0};
    for (const PackedAsset& file : packed.files) start.total += file.size;
    TRY(report(start));

    give_back_freed_memory();
    std::string release_digest;
    bool kept = false;
    {
        std::string record = packed.write();
        if (TRY(retitle(channel_dir, state, packed, record))) {
            Progress done = start;
            done.phase = "Проверяем установку";
            done.done = done.total;
            TRY(report(done));
            return done;
        }
        TRY(adopt_unnamed(channel_dir, staging, state, packed.version, record));
        release_digest = digest(record);
        kept = TRY(prepare_staging(channel_dir, staging, release_digest));
    }
    std::uint64_t before = kept ? downloaded_before(channel_dir, release_digest) : 0;
    if (options.downloaded_before) *options.downloaded_before = before;

    std::string_view game = TRY(binary(packed.platform));
    Fd staging_fd = TRY(open_directory(staging));
    // A full disk is refused before the first request, not found half-way.
    TRY(check_free_space(staging, space_needed(staging_fd.get(), packed)));
    std::vector<Source> sources = open_sources(channel_dir, source, options.sources);
    ProgressBoard board(start, report);
    const std::size_t count = packed.files.size();
    // Files that got kernel copies, and files whose whole copy was checked
    // already and need no second read.
    std::vector<char> copied(count, 0);
    std::vector<char> checked(count, 0);
    {
        Downloads downloads(feed, board, DownloadOptions{options.requests, options.limit, options.connections});
        TRY(downloads.start());
        std::uint64_t cap = request_cap(start.total, options.requests);
        auto stage = [&](std::size_t i) {
            const PackedAsset& file = packed.files[i];
            bool got_copies = false;
            auto staged = stage_file(staging_fd.get(), sources, file, file.executable || file.path == game, cap,
                                     options.blocks, board, downloads, got_copies);
            if (got_copies) copied[i] = 1;
            if (!staged) board.fail(std::move(staged).error());
        };
        // Changed files first, so that their downloads run while the
        // unchanged ones are copied and checked side by side.
        std::vector<std::pair<std::size_t, const Source*>> whole;
        for (std::size_t i = 0; i < count && !board.failed(); ++i) {
            if (const Source* from = whole_source(sources, packed.files[i])) whole.emplace_back(i, from);
            else stage(i);
        }
        std::vector<std::size_t> long_way;
        std::mutex long_way_mutex;
        std::atomic<std::size_t> next{0};
        parallel_for(std::min(pool_width(), whole.size()), [&](std::size_t) {
            for (std::size_t taken; !board.failed() && (taken = next.fetch_add(1)) < whole.size();) {
                auto [i, from] = whole[taken];
                const PackedAsset& file = packed.files[i];
                bool is_checked = false;
                auto done =
                    stage_whole(staging_fd.get(), *from, file, file.executable || file.path == game, board, is_checked);
                if (!done) board.fail(std::move(done).error());
                else if (!*done) {
                    std::lock_guard guard(long_way_mutex);
                    long_way.push_back(i);
                }
                if (is_checked) checked[i] = 1;
            }
        });
        std::sort(long_way.begin(), long_way.end());
        for (std::size_t i : long_way) {
            if (board.failed()) break;
            stage(i);
        }
        downloads.finish();
    }
    // Whatever this run fetched stays in the staging directory for the next
    // one; a record that cannot be written only loses the figure.
    if (std::uint64_t fetched = board.snapshot().downloaded; fetched > 0)
        (void)save_downloaded(channel_dir, release_digest, before + fetched);
    if (auto failure = board.failure()) return *failure;

    Progress progress = board.snapshot();
    progress.phase = "Проверяем установку";
    TRY(report(progress));
    Release rest = packed.files_only();
    for (std::size_t i = count; i-- > 0;)
        if (checked[i]) rest.files.erase(rest.files.begin() + static_cast<std::ptrdiff_t>(i));
    if (auto verified = verify(staging, rest); !verified) {
        // Copied bytes are read only here: a block that a source changed
        // under the copy is told apart from other damage.
        for (std::size_t i = 0; i < count; ++i)
            if (copied[i]) TRY(recheck_copies(staging_fd.get(), packed.files[i]));
        return std::move(verified).error();
    }
    TRY(report(progress));
    TRY(switch_to(channel_dir, staging, state, packed));
    forget_downloaded(channel_dir);
    return progress;
}

} // namespace talvenor
