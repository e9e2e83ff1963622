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
// folder's file system, when it can be measured) and, when the launcher
// keeps a version of its own in either channel, "download_size": the bytes
// of the blocks of the release that no kept version's release record lists
// for the same file. The installer reuses blocks from the file at the same
// path of every kept version, so blocks of other files count as downloads.
// No file of the game is read: the records are on disk, and what is
// already staged, the game beside the launcher and a folder named for the
// next installation are not counted.
void add_offer(nlohmann::json& record, const Release& release, const std::filesystem::path& games,
               const std::filesystem::path& channel_dir);

} // namespace talvenor
