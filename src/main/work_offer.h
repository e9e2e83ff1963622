#pragma once
// What the player commits to before an installation starts, for the reply
// of "check": the game's size and the free space before a first
// installation, the bytes an update will download before an update.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "lib/catalogue/release.h"
#include "lib/channel/state.h"

namespace talvenor {

// Adds "game_size" (the release's bytes) and "free_space" (on the games
// folder's file system, when it can be measured) and, when a version of
// the launcher's own is current, "download_size": the bytes of the blocks
// of the release that the current version's release record does not list
// for the same file. The installer reuses blocks only from the playable
// game's file at the same path, so blocks of the previous version or of
// other files count as downloads. No file of the game is read: the records
// are on disk, and what is already staged is not counted.
void add_offer(nlohmann::json& record, const Release& release, const std::filesystem::path& games,
               const std::filesystem::path& channel_dir);

} // namespace talvenor
