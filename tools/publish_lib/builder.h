#pragma once
// The release builder: turns a game directory into a signed catalogue and
// the objects it names, inside a release server directory (see layout.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/catalogue/release.h"
#include "publish_lib/keys.h"

namespace talvenor::publish {

struct ReleaseInfo {
    std::string version;
    std::string channel;
    std::string platform = "linux";
    std::string title;
    std::string notes;
};

// What a new catalogue may replace.
enum class Replace {
    // A catalogue of a lower version signed with the same key, or the very
    // same release again (which then rewrites nothing).
    newer,
    // Anything: an older version, other content under the same version, a
    // catalogue signed with another key. Installed launchers refuse older
    // versions and other keys, so this is for repairs only.
    any,
};

struct Progress {
    std::uint64_t done = 0;  // bytes of game files cut so far
    std::uint64_t total = 0; // bytes of all game files
    std::string_view path;   // the file being cut
};

struct PublishOptions {
    Replace replace = Replace::newer;
    std::vector<std::string> excludes;             // patterns of game_files (walk.h)
    std::function<void(const Progress&)> progress; // called after every block
};

struct Published {
    Release release;
    std::filesystem::path catalogue;
    std::uint64_t bytes = 0; // game bytes published
    std::uint64_t blocks = 0;
    std::uint64_t objects = 0;          // objects the catalogue lists, repeats counted once
    std::vector<std::string> written;   // names of the objects this run added, in order
    std::uint64_t written_bytes = 0;    // their total size
    bool catalogue_written = false;     // false when the same catalogue was already in place
    std::vector<std::string> dot_files; // published paths with a piece that starts with a dot
};

// Publishes the regular files below `game_dir` as one release. Files are
// taken in byte order of their "/"-separated relative paths; a symbolic link
// or special file anywhere below `game_dir` is refused, so that nothing from
// outside the game directory can end up on a public server. Objects are
// written first, each atomically; the catalogue replaces the old one last,
// so a reader sees either the old release or the new one, complete.
Result<Published> publish_release(const std::filesystem::path& game_dir, const std::filesystem::path& server_dir,
                                  const ReleaseInfo& info, const SecretKey& key, const PublishOptions& options = {});

// The object-closing rule, shared with the checks: an object ends after a
// block whose SHA-256 starts with OBJECT_CUT_BITS zero bits, or before a block
// that would take it past MAX_OBJECT_SIZE, or at the end of the file.
inline constexpr unsigned OBJECT_CUT_BITS = 4;
bool closes_object(std::string_view block_hash);

} // namespace talvenor::publish
