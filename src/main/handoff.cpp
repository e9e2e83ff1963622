#include "main/handoff.h"

#include <filesystem>
#include <system_error>

#include "build_config.h"
#include "lib/catalogue/feed.h"
#include "lib/channel/paths.h"
#include "self_update/handoff.h"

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

    auto server = Feed::create(build::SERVER_URL, build::SERVER_KEY);
    if (!server) return false;
    // A failed hand-off is dropped: the launcher that is running starts.
    auto ran = self_update::handoff(*server, updates, *dir);
    return ran && *ran;
}

} // namespace talvenor
