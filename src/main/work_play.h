#pragma once
// The "play" operation: the game runs under the channel lock, and a run that
// fails within its first 20 seconds restores the previous version when that
// one is older than the version that failed.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "lib/channel/channel_lock.h"
#include "play/play.h"
#include "usage/usage.h"

namespace talvenor {

Result<nlohmann::json> play_operation(const std::filesystem::path& channel_dir, const std::filesystem::path& games,
                                      std::string_view channel, const std::filesystem::path& usage_file,
                                      const std::string& event_version, bool server, const usage::Options& usage = {},
                                      const play::Clock& clock = std::chrono::steady_clock::now,
                                      const ChannelLocker& take_lock = lock);

} // namespace talvenor
