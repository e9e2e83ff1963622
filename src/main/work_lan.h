#pragma once
// The local network as the operations see it: the sharing service that
// runs while the setting is "Получать и раздавать", and the peers an
// installation asks before the release server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "lan/lan.h"
#include "lib/block_source.h"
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

// The peers that hold this release's version on its channel, given
// directly or found on the network; nothing when there are none.
std::unique_ptr<BlockSource> peer_source(std::string_view channel, std::string_view version, const Settings& settings);

// "serve" for the headless front end: shares the kept versions of both
// channels until SIGTERM or SIGINT, which the caller has blocked in every
// thread. `started` is told the port once the service listens.
Result<void> serve_until_stopped(const Settings& settings, const std::function<void(std::uint16_t)>& started);

} // namespace talvenor
