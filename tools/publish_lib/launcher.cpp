#include "publish_lib/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/json_text.h"
#include "base/random.h"
#include "base/sha256.h"
#include "lib/catalogue/version.h"
#include "publish_lib/layout.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

// Web servers usually run as a user of their own, while `save` creates its
// files owner-only.
constexpr mode_t PUBLIC_MODE = 0644;
// What the launcher makes of the extracted file, and what it checks: a
// regular file, never a link.
constexpr zip_uint32_t ENTRY_MODE = S_IFREG | 0755;
// 1980-01-01 00:00:00, the first moment a ZIP time stamp can hold. A fixed
// stamp keeps the archive a function of the executable alone.
constexpr zip_uint16_t DOS_DATE = (1 << 5) | 1;
// Together these encode the stamp: the date packs years since 1980 from bit 9, the month from bit
// 5 and the day below, so year 0, month 1, day 1 gives 33.
constexpr zip_uint16_t DOS_TIME = 0;

// Drops one reference; the source itself goes away with its last reference.
struct FreeSource {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
// Abandons an archive without writing it, for the paths that leave before a successful zip_close.
struct DiscardArchive {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The message has to be taken before zip_error_fini, which releases the text that
// zip_error_strerror returned.
Error zip_failure(zip_error_t* error) {
    Error out(zip_error_strerror(error));
    zip_error_fini(error);
    return out;
}

// Reads the error state kept inside the archive, so it must be called while the archive is still
// open.
Error archive_failure(zip_t* archive) {
    return Error("cannot build the launcher archive", Error(zip_strerror(archive)));
}

// The bytes a finished in-memory archive left in its buffer source.
Result<std::string> buffer_bytes(zip_source_t* buffer) {
    // Call only after zip_close has succeeded, since that is when the archive's bytes reach the
    // buffer.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(buffer, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE) || zip_source_open(buffer) != 0)
        return Error("cannot read the launcher archive back", Error(zip_error_strerror(zip_source_error(buffer))));
    std::string out(static_cast<std::size_t>(stat.size), '\0');
    zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    // A short read counts as a failure, so a truncated archive is never returned.
    if (got < 0 || static_cast<std::uint64_t>(got) != stat.size)
        return Error("cannot read the launcher archive back", Error(zip_error_strerror(zip_source_error(buffer))));
    return out;
}

Result<std::string> read_executable(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return Error::from_errno("cannot read the launcher executable " + path.string(), errno);
    if (!S_ISREG(info.st_mode)) return Error("the launcher executable " + path.string() + " is not a regular file");
    std::string bytes = TRY(context(read_file(path), "cannot read the launcher executable"));
    if (bytes.empty()) return Error("the launcher executable " + path.string() + " is empty");
    if (bytes.size() > MAX_LAUNCHER_ARCHIVE_SIZE)
        return Error("the launcher executable " + path.string() + " has " + std::to_string(bytes.size()) +
                     " bytes; launchers unpack at most " + std::to_string(MAX_LAUNCHER_ARCHIVE_SIZE));
    return bytes;
}

// The temporary name starts with a dot, which the server never serves, and
// the final mode lets the web server read the file.
Result<void> put_public(const fs::path& path, std::string_view bytes) {
    return context(save(path, bytes, Durability::flushed, PUBLIC_MODE), "cannot put " + path.string() + " in place");
}

// Any read failure counts as absent. An empty optional compares unequal to every string, so
// publish_launcher then writes the files instead of returning early.
std::optional<std::string> read_if_present(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The manifest in place now, checked against the rules of `replace` before
// anything is written.
Result<void> check_current(const fs::path& path, std::string_view version, std::string_view archive_hash,
                           const SecretKey& key, Replace replace) {
    std::error_code ec;
    if (replace == Replace::any || !fs::exists(path, ec)) return {};
    std::string document = TRY(context(read_file(path), "cannot read the published launcher manifest"));
    auto current = self_update::verified(key.public_key(), document);
    if (!current)
        return Error("the published launcher manifest " + path.string() +
                         " does not verify with this key; launchers that trust it would refuse the new one "
                         "(use --force to replace it anyway)",
                     std::move(current).error());
    auto order = TRY(compare_versions(version, current->version));
    if (order == std::strong_ordering::less)
        return Error("version " + std::string(version) + " is older than the published launcher " + current->version +
                     "; launchers never move to an older one (use --force to replace it anyway)");
    if (order == std::strong_ordering::equal && current->archives.at("linux") != archive_hash)
        return Error("launcher version " + std::string(version) +
                     " is already published with another archive; launchers that staged it would not take the new "
                     "one (publish a new version, or use --force)");
    return {};
}

constexpr std::string_view BUILD_ID_HEAD = "talvenor-launcher-v1/";
constexpr std::string_view BUILD_ID_TAIL = "/end";

} // namespace

std::optional<std::string> carried_version(std::string_view executable) {
    std::optional<std::string> found;
    for (std::size_t at = executable.find(BUILD_ID_HEAD); at != std::string_view::npos;
         at = executable.find(BUILD_ID_HEAD, at + 1)) {
        std::string_view rest = executable.substr(at + BUILD_ID_HEAD.size());
        std::size_t end = rest.find_first_not_of("0123456789.");
        if (end == std::string_view::npos || end == 0 || !rest.substr(end).starts_with(BUILD_ID_TAIL)) continue;
        std::string version(rest.substr(0, end));
        if (found && *found != version) return std::nullopt;
        found = std::move(version);
    }
    return found;
}

// The executable's bytes are not copied by the source made from them, so the view must stay valid
// until zip_close has read and compressed them. The archive is built wholly in memory.
Result<std::string> launcher_archive(std::string_view executable) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* raw = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!raw) return zip_failure(&error);
    zip_t* opened = zip_open_from_source(raw, ZIP_TRUNCATE, &error);
    if (!opened) {
        // A failed open does not take over the source, so it is still ours to free.
        zip_source_free(raw);
        return zip_failure(&error);
    }
    zip_error_fini(&error);
    // One reference for the archive, which drops it when closed, and one to
    // read the finished bytes from afterwards.
    zip_source_keep(raw);
    // Declared before the archive so that it is destroyed after it: an early return discards the
    // archive first and then drops the last reference to the buffer.
    std::unique_ptr<zip_source_t, FreeSource> buffer(raw);
    std::unique_ptr<zip_t, DiscardArchive> archive(opened);

    zip_source_t* entry = zip_source_buffer(archive.get(), executable.data(), executable.size(), 0);
    if (!entry) return archive_failure(archive.get());
    zip_int64_t index =
        zip_file_add(archive.get(), std::string(self_update::EXECUTABLE).c_str(), entry, ZIP_FL_ENC_RAW);
    // zip_file_add takes ownership of the entry only when it succeeds; on failure it has to be
    // freed here.
    if (index < 0) {
        zip_source_free(entry);
        return archive_failure(archive.get());
    }
    auto at = static_cast<zip_uint64_t>(index);
    // The Unix mode belongs in the upper 16 bits of the external attributes: 0100755 is 0x81ED,
    // stored as 0x81ED0000. Setting the time explicitly keeps the moment of the build out of the
    // archive.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX, ENTRY_MODE << 16) != 0 ||
        zip_file_set_dostime(archive.get(), at, DOS_TIME, DOS_DATE, 0) != 0)
        return archive_failure(archive.get());
    // Compression and writing happen here. On failure the archive stays open and the unique_ptr
    // discards it; on success it is already freed, so the pointer must be released or it would be
    // freed twice.
    if (zip_close(archive.get()) != 0) return archive_failure(archive.get());
    archive.release(); // closed, and freed by zip_close
    return buffer_bytes(buffer.get());
}

// Gives the layout that open_signed also expects: 64 signature bytes, then the JSON. The text is
// assembled by hand in a fixed key order, so equal inputs give equal bytes, and append_string
// supplies the quotes around each value.
Result<std::string> launcher_manifest(std::string_view version, std::string_view archive_hash, const SecretKey& key) {
    std::string json = R"({"kind":"talvenor-launcher-v1","version":)";
    json::append_string(json, version);
    json += R"(,"archives":{"linux":)";
    json::append_string(json, archive_hash);
    json += "}}";
    // The signature covers exactly these JSON bytes; changing the text after this point would
    // invalidate it.
    auto signature = key.sign(json);
    std::string document(signature.begin(), signature.end());
    document += json;
    return document;
}

Result<PublishedLauncher> publish_launcher(const LauncherRelease& launcher, const fs::path& server_dir,
                                           const SecretKey& key, Replace replace) {
    TRY(context(number(launcher.version), "invalid launcher version \"" + launcher.version + "\""));
    std::string executable = TRY(read_executable(launcher.executable));
    std::string archive = TRY(launcher_archive(executable));
    if (archive.size() > MAX_LAUNCHER_ARCHIVE_SIZE)
        return Error("the launcher archive would take " + std::to_string(archive.size()) +
                     " bytes; launchers download at most " + std::to_string(MAX_LAUNCHER_ARCHIVE_SIZE));

    // A launcher offered under another version than its own would be
    // offered again after every update, or never reach the players it is for.
    auto carried = carried_version(executable);
    if (!carried)
        return Error("the launcher executable " + launcher.executable.string() +
                     " carries no launcher version; give the talvenor-launcher of a build");
    if (*carried != launcher.version)
        return Error("the launcher executable " + launcher.executable.string() + " is version " + *carried + ", not " +
                     launcher.version + "; give --version " + *carried + " or the build of " + launcher.version);
    // The same --server as for release: a document root or any other
    // directory would take files that nginx never serves as /download/.
    std::error_code ec;
    if (!fs::is_directory(objects_dir(server_dir), ec))
        return Error("no release in " + server_dir.string() +
                     "; give the release server directory that \"talvenor-publish release --server\" writes "
                     "(served as /updates)");

    PublishedLauncher out;
    out.archive_hash = digest(archive);
    out.executable_bytes = executable.size();
    out.archive_bytes = archive.size();
    std::string manifest = TRY(launcher_manifest(launcher.version, out.archive_hash, key));
    if (manifest.size() > MAX_LAUNCHER_MANIFEST_SIZE)
        return Error("the launcher manifest would take " + std::to_string(manifest.size()) +
                     " bytes; launchers download at most " + std::to_string(MAX_LAUNCHER_MANIFEST_SIZE));
    // Read back as a launcher reads it, so nothing is published that
    // launchers would refuse.
    TRY(context(self_update::verified(key.public_key(), manifest), "the launcher manifest does not read back"));

    fs::path dir = download_dir(server_dir);
    out.manifest = dir / std::string(LAUNCHER_MANIFEST);
    out.archive = dir / std::string(LAUNCHER_ARCHIVE);
    TRY(check_current(out.manifest, launcher.version, out.archive_hash, key, replace));
    // Signatures are deterministic: the same launcher gives the same bytes.
    if (read_if_present(out.manifest) == manifest && read_if_present(out.archive) == archive) return out;

    fs::create_directories(dir, ec);
    if (ec) return Error("cannot create " + dir.string() + ": " + ec.message());
    TRY(put_public(out.archive, archive));
    TRY(put_public(out.manifest, manifest));
    out.written = true;
    return out;
}

} // namespace talvenor::publish
