#pragma once
// Publishing an update of the launcher itself: the launcher archive, a ZIP
// holding the executable as "talvenor-launcher", and the signed launcher
// manifest that offers a version and names the archive's SHA-256. Both go to
// the download directory beside the release directory (layout.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publish_lib/builder.h"
#include "publish_lib/keys.h"

namespace talvenor::publish {

struct LauncherRelease {
    std::string version;
    std::filesystem::path executable;
};

struct PublishedLauncher {
    std::filesystem::path manifest;
    std::filesystem::path archive;
    std::string archive_hash; // SHA-256 of the archive, lowercase hex
    std::uint64_t executable_bytes = 0;
    std::uint64_t archive_bytes = 0;
    bool written = false; // false when this very launcher was already in place
};

// The archive of one executable: a single Deflate entry "talvenor-launcher",
// recorded as a Unix regular file of mode 0755, with a fixed time stamp so
// that the same executable always makes the same archive.
Result<std::string> launcher_archive(std::string_view executable);

// The signed manifest: a 64-byte Ed25519 signature, then the compact JSON
// {"kind":"talvenor-launcher-v1","version":…,"archives":{"linux":…}}.
Result<std::string> launcher_manifest(std::string_view version, std::string_view archive_hash, const SecretKey& key);

// The version a launcher executable carries in its build id
// "talvenor-launcher-v1/VERSION/end", read without running it; none when it
// carries no such id, or two that differ.
std::optional<std::string> carried_version(std::string_view executable);

// Publishes `launcher` beside the release directory `server_dir`, the one
// `release --server` writes, into download/. Everything is checked before
// anything is written: the version text, the executable (a non-empty
// regular file the launcher can unpack, carrying that very version), that
// `server_dir` holds releases, both files within the launcher's
// size limits, the manifest read back by the launcher's own reader, and the
// manifest in place now under the rules of `replace` (as for catalogues: a
// lower version, other content under the same version or another key are
// refused with Replace::newer). The archive is written first and the
// manifest last, each atomically and readable by everyone, so the manifest
// never names an archive that is not there yet.
Result<PublishedLauncher> publish_launcher(const LauncherRelease& launcher, const std::filesystem::path& server_dir,
                                           const SecretKey& key, Replace replace = Replace::newer);

} // namespace talvenor::publish
