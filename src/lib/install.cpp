#include "lib/install.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/beneath.h"
#include "base/files.h"
#include "base/random.h"
#include "base/space.h"
#include "build_config.h"
#include "lib/download.h"
#include "lib/feed.h"
#include "lib/packed_release.h"
#include "lib/paths.h"
#include "lib/reuse.h"
#include "lib/staging.h"
#include "lib/state.h"
#include "lib/tidy.h"
#include "lib/verify.h"
#include "lib/version.h"

namespace talvenor {

namespace fs = std::filesystem;

InstallOptions::InstallOptions() : requests(build::REQUESTS_IN_FLIGHT) {}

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
void give_back_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

// The name of the new version directory: the version, or when that exists
// already (a repair), the version with a fresh "-repair-" tag.
Result<std::string> version_dir_name(const fs::path& channel_dir, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(channel_dir / version, ec))) return version;
    while (true) {
        std::string name = "repair-" + TRY(random_letters(6));
        fs::path probe = channel_dir / name;
        if (::mkdir(probe.c_str(), 0700) == 0) {
            ::rmdir(probe.c_str());
            return version + "-" + name;
        }
        if (errno != EEXIST) return Error::from_errno(errno);
    }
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

// The reuse source: the playable game directory, when it opens. Without
// one every missing block is downloaded.
std::optional<Fd> open_source(const std::optional<fs::path>& source) {
    if (!source) return std::nullopt;
    auto opened = open_directory(*source);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

// Brings one file as far as the machine alone can: the blocks in place are
// found and the installed copy's blocks copied; what is still missing is
// handed to the download.
Result<void> stage_file(int staging, const std::optional<Fd>& source, const PackedAsset& asset, bool executable,
                        std::uint64_t cap, ProgressBoard& board, Downloads& downloads) {
    auto file = std::make_shared<StagedFile>(TRY(open_staged(staging, asset, executable, board)));
    if (file->missing() > 0 && source) {
        // Anything but a regular file at that path of the installed game,
        // or none at all, is simply no source.
        if (auto installed = open_file_beneath(source->get(), asset.path, O_RDONLY, Stray::refuse)) {
            ReuseIndex index = TRY(ReuseIndex::build(installed->get(), board));
            if (!index.empty()) TRY(reuse_blocks(*file, installed->get(), index, board));
        }
    }
    if (file->missing() == 0) return seal(*file);
    auto pieces = TRY(plan_pieces(file, cap));
    downloads.add(file, std::move(pieces));
    return {};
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
    if (::rename(staging.c_str(), (channel_dir / name).c_str()) != 0) return Error::from_errno(errno);
    TRY(sync_directory(channel_dir));
    std::optional<std::string> dropped = state.previous;
    state.previous = state.current;
    state.current = name;
    state.newest = packed.version;
    TRY(state.commit(channel_dir));
    if (dropped && dropped != state.previous && *dropped != name) {
        std::error_code ec;
        fs::remove_all(channel_dir / *dropped, ec);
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
                         Release release, const Reporter& report, InstallOptions options) {
    // Only the packed form is held: the download and the checks need every
    // block's size and hash, not their text.
    return install(channel_dir, source, feed, PackedRelease::pack(std::move(release)), report, options);
}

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

    fs::path staging = channel_dir / ("." + packed.version + ".partial");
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
    std::optional<Fd> source_fd = open_source(source);
    ProgressBoard board(start, report);
    {
        Downloads downloads(feed, board, DownloadOptions{options.requests, options.limit});
        TRY(downloads.start());
        std::uint64_t cap = request_cap(start.total, options.requests);
        for (const PackedAsset& file : packed.files) {
            auto staged = stage_file(staging_fd.get(), source_fd, file, file.executable || file.path == game, cap,
                                     board, downloads);
            if (!staged) board.fail(std::move(staged).error());
            if (board.failed()) break;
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
    TRY(verify(staging, packed.files_only()));
    TRY(report(progress));
    TRY(switch_to(channel_dir, staging, state, packed));
    forget_downloaded(channel_dir);
    return progress;
}

} // namespace talvenor
