#include "publish_lib/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "base/fd.h"
#include "base/files.h"
#include "base/pool.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"
#include "lib/chunker/chunker.h"
#include "publish_lib/layout.h"
#include "publish_lib/walk.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

// Web servers usually run as a user of their own; what is published must be
// readable by everyone, while `save` creates its files owner-only.
constexpr mode_t PUBLIC_MODE = 0644;

Result<void> check_info(const ReleaseInfo& info) {
    if (info.channel != "stable" && info.channel != "beta")
        return Error("unknown channel \"" + info.channel + "\": expected stable or beta");
    if (!binary(info.platform))
        return Error("unknown platform \"" + info.platform + "\": expected linux, windows or mac");
    if (auto version = number(info.version); !version)
        return Error("bad version \"" + info.version + "\"", std::move(version).error());
    if (!is_utf8(info.title)) return Error("the title is not UTF-8 text");
    if (!is_utf8(info.notes)) return Error("the notes are not UTF-8 text");
    return {};
}

Result<void> check_game_dir(const fs::path& game_dir, std::string_view executable) {
    std::error_code ec;
    if (!fs::is_directory(game_dir, ec)) return Error("game directory " + game_dir.string() + " does not exist");
    fs::path exe = game_dir / fs::path(std::string(executable));
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the executable is refused, and
    // so is an empty file.
    if (::lstat(exe.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return Error("game directory " + game_dir.string() + " has no game executable " + std::string(executable));
    return {};
}

// Publishing a game directory into itself would publish the objects too.
Result<void> check_apart(const fs::path& game_dir, const fs::path& server_dir) {
    std::error_code ec;
    // weakly_canonical resolves links and dots in the part of the path that exists, so a server
    // directory that is yet to be created can be compared too.
    fs::path game = fs::weakly_canonical(game_dir, ec);
    if (ec) return Error("cannot resolve " + game_dir.string() + ": " + ec.message());
    fs::path server = fs::weakly_canonical(server_dir, ec);
    if (ec) return Error("cannot resolve " + server_dir.string() + ": " + ec.message());
    // The paths are compared piece by piece: /srv/game against /srv/game/out uses up the whole
    // game path and is refused, as are two equal paths, while /srv/game2 differs in its last piece
    // and passes. A game directory inside the server directory passes as well.
    auto [g, s] = std::mismatch(game.begin(), game.end(), server.begin(), server.end());
    if (g == game.end())
        return Error("the server directory " + server_dir.string() + " lies inside the game directory");
    return {};
}

// The release with every file standing in as one 1-byte block: it fails
// validation exactly when a path does, long before any file is cut.
Release skeleton(const ReleaseInfo& info, const std::vector<GameFile>& files, std::size_t count) {
    Release release{info.platform, info.channel, info.version, info.title, info.notes, {}};
    const std::string zeros(64, '0');
    for (std::size_t i = 0; i < count; ++i)
        release.files.push_back({files[i].path, zeros, {{1, zeros}}, {{1, zeros}}, 1});
    return release;
}

Result<void> check_paths(const ReleaseInfo& info, const std::vector<GameFile>& files) {
    auto whole = skeleton(info, files, files.size()).validate(info.platform, info.channel);
    if (whole) return {};
    // A bad path keeps failing every longer list, so the shortest failing
    // prefix ends at the offending file.
    std::size_t good = 0, bad = files.size();
    // The prefix of length bad fails with the whole list's error and the one of length good does
    // not. With 8 files and the offender at index 5, middle is 4 (passes), 6 (fails) and 5
    // (passes), which leaves good at 5 and bad at 6, so files[5] is named.
    while (bad - good > 1) {
        std::size_t middle = good + (bad - good) / 2;
        auto result = skeleton(info, files, middle).validate(info.platform, info.channel);
        if (!result && result.error().message() == whole.error().message()) bad = middle;
        else good = middle;
    }
    return Error("cannot publish \"" + files[bad - 1].path +
                     "\": every piece of a path must be non-empty, not \".\" or \"..\", not end in a space "
                     "or a dot, hold no ':' or '\\', and no two paths may differ only in letter case",
                 std::move(whole).error());
}

struct CurrentCatalogue {
    std::string document;
    bool same_version = false;
    // Read only under Replace::newer.
    std::string version;
    std::vector<Asset> files;
};

// The catalogue in place now, if any, checked against the rules of `replace`
// before any work is done.
Result<std::optional<CurrentCatalogue>> current_catalogue(const fs::path& path, const ReleaseInfo& info,
                                                          const SecretKey& key, Replace replace) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto document = TRY(context(read_file(path), "cannot read the published catalogue"));
    if (replace == Replace::any) return CurrentCatalogue{std::move(document), false, {}, {}};
    auto message = open_signed(document, key.public_key());
    if (!message)
        return Error("the published catalogue " + path.string() +
                     " is not signed with this key; installed launchers would refuse the new one "
                     "(use --force to replace it anyway)");
    auto release = Release::read(*message);
    if (!release) return Error("cannot read the published catalogue " + path.string(), std::move(release).error());
    auto order = TRY(compare_versions(info.version, release->version));
    if (order == std::strong_ordering::less)
        return Error("version " + info.version + " is older than the published " + release->version +
                     "; installed launchers refuse older versions (use --force to replace it anyway)");
    return CurrentCatalogue{std::move(document), order == std::strong_ordering::equal, std::move(release->version),
                            std::move(release->files)};
}

// Stores one object unless an object of that name and size is there already:
// names are content hashes, so such an object holds these very bytes.
Result<bool> store_object(const fs::path& server_dir, const std::string& name, std::string_view bytes) {
    fs::path path = object_path(server_dir, name);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        // The size is compared as well, so an object of another length under this name is written
        // again instead of being reused.
        if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
            // A reused object that some users cannot read gets its mode mended here, since save,
            // which is given the mode for new objects, is not called. Returning false tells the
            // caller that nothing new was stored.
            if ((info.st_mode & 0444) != 0444 && ::chmod(path.c_str(), PUBLIC_MODE) != 0)
                return Error::from_errno("cannot make " + path.string() + " readable", errno);
            return false;
        }
    } else if (errno != ENOENT) {
        return Error::from_errno("cannot look at " + path.string(), errno);
    }
    TRY(context(save(path, bytes, Durability::flushed, PUBLIC_MODE), "cannot write object " + path.string()));
    return true;
}

// What the workers share: the progress of all of them, reported one at a time.
struct Shared {
    Shared(const fs::path& server_dir, const PublishOptions& options) : server_dir(server_dir), options(options) {}
    const fs::path& server_dir;
    const PublishOptions& options;
    std::uint64_t total = 0;
    std::atomic<std::uint64_t> done{0};
    // A real failure in one file sets this; workers look at it between blocks and between files,
    // so the others stop early.
    std::atomic<bool> failed{false};
    std::mutex progress_lock;

    // Counted under the lock that orders the reports, so that a worker
    // holding an older count never reports it after a newer one.
    void advance(std::uint64_t bytes, std::string_view path) {
        std::lock_guard hold(progress_lock);
        std::uint64_t now = done += bytes;
        if (options.progress) options.progress({now, total, path});
    }
};

// One worker's output, merged in file order once all are done.
struct Packed {
    std::optional<Result<Asset>> asset;
    bool stopped = false; // given up because another file failed
    std::uint64_t blocks = 0;
    std::vector<std::pair<std::string, std::uint64_t>> written;
};

// Cuts one file at a time into blocks and packs them into objects.
class Packer {
public:
    explicit Packer(Shared& shared) : shared_(shared) { object_.reserve(MAX_OBJECT_SIZE); }

    Result<Asset> pack(const GameFile& file, Packed& out) {
        int fd = ::open(file.location.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Error::from_errno("cannot open " + file.location.string(), errno);
        Fd owner(fd);
        struct stat before {};
        if (::fstat(fd, &before) != 0) return Error::from_errno("cannot read " + file.location.string(), errno);
        if (!S_ISREG(before.st_mode)) return Error(file.location.string() + " is not a regular file");

        Asset asset{file.path, {}, {}, {}, 0, file.executable};
        Sha256 whole;
        object_.clear();
        auto chunker = chunks(fd);
        while (!shared_.failed) {
            auto next = chunker.next();
            if (!next) return Error("cannot read " + file.location.string(), std::move(next).error());
            if (!*next) break;
            const Block& block = **next;
            if (object_.size() + block.length > MAX_OBJECT_SIZE) TRY(close_object(asset, out));
            std::string hash = digest(block.bytes);
            whole.update(block.bytes);
            object_.append(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size());
            asset.chunks.push_back({block.length, hash});
            asset.size += block.length;
            ++out.blocks;
            if (closes_object(hash)) TRY(close_object(asset, out));
            shared_.advance(block.length, file.path);
        }
        if (shared_.failed) {
            out.stopped = true;
            return Error("stopped");
        }
        if (!object_.empty()) TRY(close_object(asset, out));
        asset.hash = whole.finish();

        struct stat after {};
        if (::fstat(fd, &after) != 0) return Error::from_errno("cannot read " + file.location.string(), errno);
        if (static_cast<std::uint64_t>(after.st_size) != asset.size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
            return Error(file.location.string() + " changed while it was being published");
        return asset;
    }

private:
    Result<void> close_object(Asset& asset, Packed& out) {
        std::string name = digest(object_);
        // name is copied here and moved on the next line, and the size is read before the clear,
        // so the order matters. The asset lists the object either way; written records it only if
        // it was stored now.
        if (TRY(store_object(shared_.server_dir, name, object_))) out.written.emplace_back(name, object_.size());
        asset.objects.push_back({static_cast<std::uint32_t>(object_.size()), std::move(name)});
        object_.clear();
        return {};
    }

    Shared& shared_;
    std::string object_;
};

// Files are independent, so they are packed on the pool's threads; the
// results keep the files' order, and the first failure in that order wins.
Result<std::vector<Asset>> pack_all(const std::vector<GameFile>& files, Shared& shared, Published& out) {
    // Each file has its own slot and next hands each index to one worker, so the slots need no
    // lock and the order of the files survives.
    std::vector<Packed> packed(files.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        Packer packer(shared);
        for (std::size_t i; (i = next++) < files.size() && !shared.failed;) {
            packed[i].asset = packer.pack(files[i], packed[i]);
            // A file given up because of the flag is not a failure of its own, so the error that
            // reaches the caller is one that really stopped the work.
            if (!*packed[i].asset && !packed[i].stopped) shared.failed = true;
        }
    };
    parallel_for(std::min(pool_width(), std::max<std::size_t>(files.size(), 1)), [&](std::size_t) { work(); });

    std::vector<Asset> assets;
    std::unordered_set<std::string> written;
    for (auto& result : packed) {
        if (!result.asset || result.stopped) continue;
        if (!*result.asset) return std::move(*result.asset).error();
        out.blocks += result.blocks;
        out.bytes += (*result.asset)->size;
        // Two threads may both have stored one object of two equal files.
        for (auto& [name, size] : result.written)
            if (written.insert(name).second) {
                out.written.push_back(name);
                out.written_bytes += size;
            }
        assets.push_back(std::move(**result.asset));
    }
    if (assets.size() != files.size()) return Error("publishing stopped early"); // unreachable without a failure
    return assets;
}

Result<void> write_catalogue(const fs::path& path, std::string_view document) {
    // The rename comes last, so a reader never meets a partial catalogue,
    // and the temporary name starts with a dot, which the server never serves.
    return context(save(path, document, Durability::flushed, PUBLIC_MODE),
                   "cannot put the catalogue in place at " + path.string());
}

} // namespace

// Looks at the block hash alone: with OBJECT_CUT_BITS at 8, say, a hash starting with "00" would
// close the object, about one block in 256. Equal runs of blocks therefore tend to be cut at the
// same places again after a changed stretch, and their objects can be reused.
bool closes_object(std::string_view block_hash) {
    static_assert(OBJECT_CUT_BITS % 4 == 0, "the rule reads whole hexadecimal digits");
    return block_hash.substr(0, OBJECT_CUT_BITS / 4).find_first_not_of('0') == std::string_view::npos;
}

Result<Published> publish_release(const fs::path& game_dir, const fs::path& server_dir, const ReleaseInfo& info,
                                  const SecretKey& key, const PublishOptions& options) {
    TRY(check_info(info));
    std::string_view executable = TRY(binary(info.platform));
    TRY(check_game_dir(game_dir, executable));
    TRY(check_apart(game_dir, server_dir));
    auto files = TRY(game_files(game_dir, options.excludes));
    if (std::none_of(files.begin(), files.end(), [&](const GameFile& file) { return file.path == executable; }))
        return Error("the game executable " + std::string(executable) + " is excluded by --exclude");
    TRY(check_paths(info, files));
    // The smallest catalogue these files could have: refuse hopeless notes now.
    if (std::size_t least = SIGNATURE_SIZE + skeleton(info, files, files.size()).write().size();
        least > MAX_SIGNED_SIZE)
        return Error("the catalogue would take more than " + std::to_string(least) +
                     " bytes, over the launcher's limit of " + std::to_string(MAX_SIGNED_SIZE) +
                     " bytes with the signature; shorten the notes or publish fewer files");

    Published out;
    for (const auto& file : files)
        if (is_dot_file(file.path)) out.dot_files.push_back(file.path);
    out.catalogue = catalogue_path(server_dir, info.channel, info.platform);
    auto current = TRY(current_catalogue(out.catalogue, info, key, options.replace));

    std::error_code ec;
    fs::create_directories(objects_dir(server_dir), ec);
    if (ec) return Error("cannot create " + objects_dir(server_dir).string() + ": " + ec.message());

    Shared shared{server_dir, options};
    for (const auto& file : files) shared.total += file.size;
    Release release{info.platform, info.channel, info.version, info.title, info.notes, {}};
    release.files = TRY(pack_all(files, shared, out));

    TRY(context(release.validate(info.platform, info.channel), "the release does not pass the launcher's checks"));
    std::string json = release.write();
    if (SIGNATURE_SIZE + json.size() > MAX_SIGNED_SIZE)
        return Error("the catalogue would take " + std::to_string(SIGNATURE_SIZE + json.size()) +
                     " bytes, over the launcher's limit of " + std::to_string(MAX_SIGNED_SIZE) +
                     " bytes with the signature; shorten the notes or publish fewer files");
    auto signature = key.sign(json);
    std::string document(reinterpret_cast<const char*>(signature.data()), signature.size());
    document += json;

    std::unordered_set<std::string> names;
    for (const auto& asset : release.files)
        for (const auto& object : asset.objects) names.insert(object.hash);
    out.objects = names.size();

    if (current && current->document == document) {
        out.release = std::move(release);
        return out;
    }
    // New texts over the same files cost installed launchers nothing: they
    // rewrite the version's record and keep the files they have.
    if (current && options.replace == Replace::newer && current->same_version &&
        (current->version != release.version || current->files != release.files))
        return Error("version " + info.version +
                     " is already published with other content; installed launchers would not update to it "
                     "(publish a new version, or use --force)");
    // Every object must be durable under its name before a catalogue names it.
    TRY(context(sync_directory(objects_dir(server_dir)), "cannot flush " + objects_dir(server_dir).string()));
    TRY(write_catalogue(out.catalogue, document));
    out.catalogue_written = true;
    out.release = std::move(release);
    return out;
}

} // namespace talvenor::publish
