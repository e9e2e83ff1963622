#pragma once
// The local network as the operations see it: the sharing service that
// runs while the setting is "Получать и раздавать", and the peers an
// installation asks before the release server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "lan/lan.h"
#include "lib/catalogue/feed.h"
#include "lib/catalogue/packed_release.h"
#include "lib/install/block_source.h"
#include "main/work.h"

namespace talvenor {

// The setting last given by "lan", read by "apply" when its call names none.
extern std::atomic<lan::Mode> LAN;

// Starts or stops the sharing service to match `mode` and keeps it serving
// the games root's kept versions at the download limit's rate.
Result<void> set_sharing(lan::Mode mode, const std::filesystem::path& games_root, const Settings& settings);
// Reads the kept versions again after they changed; nothing while not sharing.
void refresh_sharing();
// Ends the sharing service, when the window closes.
void stop_sharing();
// The port the sharing service listens on, 0 while it does not run.
std::uint16_t sharing_port();

// While this launcher shares: says that it is installing `release` into
// its staging directory below `channel_dir` and shares its blocks as they
// arrive. Returns the name it is announced by, empty when not sharing.
std::string share_installing(const std::filesystem::path& channel_dir, const PackedRelease& release);

// The peers that keep this release's version on its channel or install it
// now, given directly or found on the network; nothing when there are
// none. With `own_name` (this launcher shares what it installs) and
// `server`, a version several install at once is split among them.
std::unique_ptr<BlockSource> peer_source(std::string_view channel, std::string_view version, const Settings& settings,
                                         std::string own_name = {}, std::function<Result<Feed>()> server = {});

// "serve" for the headless front end: shares the kept versions of both
// channels until SIGTERM or SIGINT, which the caller has blocked in every
// thread. `started` is told the port once the service listens.
Result<void> serve_until_stopped(const Settings& settings, const std::function<void(std::uint16_t)>& started);

} // namespace talvenor
