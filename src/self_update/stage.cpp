/*
 * Fetches a newer launcher and keeps it staged in one file, which is read back and checked again
 * at each use. That file, BUNDLE, holds a 4-byte big-endian length, the signed manifest of that
 * length, and the archive up to the end of the file. launcher_update writes it and cached reads
 * it. In both, the signature vouches for the manifest and the manifest's hash for the archive, so
 * the manifest has to be verified first.
 */
#include "self_update/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/files.h"
#include "base/sha256.h"
#include "base/url.h"
#include "build_config.h"
#include "lib/catalogue/version.h"
#include "lib/channel/state.h"
#include "self_update/archive.h"
#include "self_update/scratch.h"

namespace talvenor::self_update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFEST_FILE = "launcher.signed";
constexpr std::string_view ARCHIVE_FILE = "talvenor-launcher-linux.zip";

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads up to `count` bytes; fewer only at the end of the file. The buffer
// grows step by step with what arrives, so a small file never costs the
// whole limit.
Result<std::string> read_some(std::FILE* file, std::size_t count, const fs::path& path) {
    constexpr std::size_t step = 1 << 20;
    std::string out;
    while (out.size() < count) {
        std::size_t had = out.size();
        std::size_t want = std::min(step, count - had);
        out.resize(had + want);
        std::size_t got = std::fread(out.data() + had, 1, want, file);
        out.resize(had + got);
        // A short read is either the end or an error, and only ferror tells which. A file of
        // exactly 1 MiB fills the first step and ends with 0 bytes in the second.
        if (got < want) {
            if (std::ferror(file)) return Error::from_errno(path.string(), errno);
            break;
        }
    }
    return out;
}

Result<std::string> read_exactly(std::FILE* file, std::size_t count, const fs::path& path) {
    std::string out = TRY(read_some(file, count, path));
    if (out.size() < count) return Error(path.string() + ": unexpected end of file");
    return out;
}

// Strictly newer: equal versions give false, and a version that does not parse is an error.
Result<bool> newer(std::string_view a, std::string_view b) { return TRY(number(a)) > TRY(number(b)); }

} // namespace

Result<std::string> read_capped(HttpResponse& response, std::size_t limit) {
    // The one byte past the limit tells a body that just fits from one that is too long: for a
    // limit of 65536, up to 65537 are asked for.
    std::string body = TRY(response.read_all(limit + 1));
    if (body.size() > limit) return Error("Слишком большой файл обновления");
    return body;
}

Result<std::string> download_launcher_file(Feed& feed, std::string_view name, std::size_t limit,
                                           std::chrono::seconds timeout) {
    Url base = TRY(Url::parse(feed.base()));
    Url url = TRY(base.resolve("/download/" + std::string(name)));
    HttpRequest request;
    request.url = url.text();
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    request.deadline = Deadline::whole;
    HttpResponse response = TRY(feed.http().send(std::move(request)));
    TRY(response.check_status());
    return read_capped(response, limit);
}

Result<Staged> cached(const fs::path& dir, const Feed::Key& key) {
    fs::path path = dir / BUNDLE;
    // Only a file of the update directory's own is staged: a link there,
    // to whatever file, counts as nothing staged.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // With O_NOFOLLOW a link fails as ELOOP, reported here as a missing file.
    if (fd < 0) return Error::from_errno(path.string(), errno == ELOOP ? ENOENT : errno);
    // From here the stream owns the descriptor. When fdopen fails nothing does, so it is closed by
    // hand, after errno is saved because close may change it.
    std::unique_ptr<std::FILE, CloseFile> file(::fdopen(fd, "rb"));
    if (!file) {
        int code = errno;
        ::close(fd);
        return Error::from_errno(path.string(), code);
    }

    std::string header = TRY(read_exactly(file.get(), 4, path));
    std::uint32_t length = 0;
    // The bytes 00 00 01 2C give 300. Without the cast, a byte from 80 up could be sign-extended
    // and set all the higher bits.
    for (char c : header) length = (length << 8) | static_cast<unsigned char>(c);
    // Checked before the read, so a damaged header cannot ask for up to 4 GiB. Lengths too short
    // for a signature are left to verified().
    if (length > MAX_SIGNED_SIZE) return Error("Повреждён заголовок");

    std::string signed_bytes = TRY(read_exactly(file.get(), length, path));
    Manifest manifest = TRY(verified(key, signed_bytes));

    std::string archive = TRY(read_some(file.get(), MAX_ARCHIVE_SIZE + 1, path));
    if (archive.size() > MAX_ARCHIVE_SIZE) return Error("Слишком большой файл обновления");
    if (digest(archive) != manifest.archives.at(build::PLATFORM)) return Error("Повреждён архив");
    return Staged{std::move(manifest), std::move(archive)};
}

// The manifest is fetched and verified before the lock is taken, so a launcher that is up to date
// never touches the directory. The flag in the result says whether a newer launcher is staged.
Result<LauncherStatus> launcher_update(Feed& feed, const fs::path& dir, bool download) {
    std::string signed_bytes =
        TRY(download_launcher_file(feed, MANIFEST_FILE, MAX_SIGNED_SIZE, std::chrono::seconds(12)));
    Manifest offered = TRY(verified(feed.key(), signed_bytes));
    if (!TRY(newer(offered.version, build::LAUNCHER_VERSION))) return LauncherStatus{build::LAUNCHER_VERSION, false};

    // Held until the return, downloads included, so that no other holder of this lock can change
    // the staged file between the check and the save.
    Lock held = TRY(lock(dir));
    // Leftovers of killed launchers only take space; they never stop an update.
    (void)remove_stale(dir);
    // Whatever is wrong with the staged file only means that nothing usable
    // is staged; it is replaced below.
    if (auto staged = cached(dir, feed.key())) {
        // A staged version equal to the offered one, or above it, is kept and nothing is
        // downloaded.
        if (!TRY(newer(offered.version, staged->manifest.version)))
            return LauncherStatus{staged->manifest.version, true};
    }
    if (!download) return LauncherStatus{offered.version, false};

    std::string archive = TRY(download_launcher_file(feed, ARCHIVE_FILE, MAX_ARCHIVE_SIZE, std::chrono::seconds(120)));
    // Compared with the manifest verified above, the same one that goes into the bundle, so
    // cached() will find a matching pair.
    if (digest(archive) != offered.archives.at(build::PLATFORM)) return Error("Не совпала контрольная сумма лаунчера");

    {
        // A trial run: the archive must yield a usable executable before it
        // is kept.
        ScratchDir trial = TRY(ScratchDir::create(dir));
        TRY(unpack(archive, trial.path()));
    }

    std::string bundle;
    bundle.reserve(4 + signed_bytes.size() + archive.size());
    // The cast loses nothing, since verified() has refused anything above MAX_SIGNED_SIZE.
    auto length = static_cast<std::uint32_t>(signed_bytes.size());
    // Highest byte first, as cached() reads it: 300 becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) bundle.push_back(static_cast<char>((length >> shift) & 0xff));
    bundle += signed_bytes;
    bundle += archive;
    TRY(save(dir / BUNDLE, bundle));
    return LauncherStatus{offered.version, true};
}

} // namespace talvenor::self_update
