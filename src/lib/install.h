#pragma once
// Brings a channel directory to a release, block by block: blocks already
// staged are kept, blocks of the installed game are reused, the rest is
// downloaded in ranged requests, several at once, and the finished version
// replaces the current one in one rename.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "lib/error.h"
#include "lib/progress.h"
#include "lib/release.h"

namespace talvenor {

class Feed;

struct InstallOptions {
    // Ranged requests in flight at once.
    std::size_t requests;
    // The download's rate for all requests together in bytes per second,
    // 0 for none; read while the installation runs.
    const std::atomic<std::uint64_t>* limit = nullptr;

    InstallOptions();
};

// `source` is the playable game directory whose files may give blocks. The
// release is taken over: its block strings are freed once the installation
// has packed them, so a caller that has no further use for it moves it in.
Result<Progress> install(const std::filesystem::path& channel_dir,
                         const std::optional<std::filesystem::path>& source, Feed& feed, Release release,
                         const Reporter& report, InstallOptions options = {});

} // namespace talvenor
