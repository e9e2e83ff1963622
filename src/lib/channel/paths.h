#pragma once
// Where things live: the game executable inside a game directory, the
// directory the launcher runs from and the per-user data directory.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace talvenor {

// The game executable's path relative to a game directory.
Result<std::string_view> binary(std::string_view platform);

// The directory of the launcher the player started: the working directory
// when this process is a handed-off child, else the running executable's
// directory.
Result<std::filesystem::path> launcher_dir();

// The environment variable that the hand-off sets for the staged launcher it
// starts.
inline constexpr const char* CHILD_MARKER = "TALVENOR_LAUNCHER_CHILD";

// True when this process is a staged launcher started by the hand-off.
bool is_child();

// XDG_DATA_HOME when it is an absolute path, else ~/.local/share, joined
// with the application id.
Result<std::filesystem::path> data_dir();

} // namespace talvenor
