#pragma once
// Brings a channel directory to a release, block by block: blocks already
// staged are kept, blocks of the installed game are reused, the rest is
// downloaded in ranged requests, several at once, and the finished version
// replaces the current one in one rename.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release.h"
#include "lib/channel/channel_lock.h"
#include "lib/install/progress.h"

namespace talvenor {

class BlockSource;
class Feed;

struct InstallOptions {
    // Ranged requests in flight at once over HTTP/2, spread over the
    // connections; over HTTP/1.1 one per connection.
    std::size_t requests;
    std::size_t connections;
    // The download's rate for all requests together in bytes per second,
    // 0 for none; read while the installation runs.
    const std::atomic<std::uint64_t>* limit = nullptr;
    // Set, when given, to what the runs before this one downloaded into the
    // same staging directory (paused, failed or killed ones), so that the
    // caller can tell what the new version cost over every resume; the
    // returned progress counts this run only.
    std::uint64_t* downloaded_before = nullptr;
    // Further folders that may hold blocks, read after the kept versions of
    // both channels: the game beside the launcher, a folder the player
    // named. Only read, and nothing of them is kept.
    std::vector<std::filesystem::path> sources;
    // Asked for each file's missing blocks before the release server.
    BlockSource* blocks = nullptr;
    // Takes the channel directory's lock; unset, `lock` itself.
    ChannelLocker take_lock;

    InstallOptions();
};

// `source` is the playable game directory, the first place whose files may
// give blocks; every version directory kept in either channel below the
// channel directory's parent follows, then `options.sources`. The
// release is held in its packed form for the whole installation, so a
// caller that has no further use for it moves it in.
Result<Progress> install(const std::filesystem::path& channel_dir, const std::optional<std::filesystem::path>& source,
                         Feed& feed, PackedRelease release, const Reporter& report, InstallOptions options = {});

} // namespace talvenor
