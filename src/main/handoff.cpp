#include "main/handoff.h"

#include <filesystem>
#include <system_error>

#include "lib/paths.h"

namespace talvenor {

namespace fs = std::filesystem;

bool try_handoff() {
    auto data = data_dir();
    if (!data) return false;
    const fs::path updates = *data / "launcher";
    std::error_code ec;
    // Without an update directory nothing was ever staged, and no feed
    // client is built.
    if (!fs::is_directory(updates, ec)) return false;
    auto dir = launcher_dir();
    if (!dir) return false;

    // SELF-UPDATE SEAM, to be filled by the launcher-update module: build the
    // feed client with Feed::new from build::SERVER_URL and build::SERVER_KEY
    // (false when it fails or the build has no server), then return
    // self_update::handoff(feed, updates, *dir), with an error counted as false.
    return false;
}

} // namespace talvenor
