#pragma once
// The games folder as the operations see it, and the two operations on it:
// "folder" tells where the game lives, "move" puts it elsewhere.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "main/work.h"

namespace talvenor {

// The folder that holds the channel directories. A move that a kill
// interrupted is settled first. A chosen folder that is missing (a disk
// not plugged in) fails with "Папка игры недоступна: <path>": falling back
// to the default folder would install the game a second time.
Result<std::filesystem::path> games_root(const std::filesystem::path& data);

// {"available":…,"free":"Свободно 120.5 ГиБ" or null,"path":…}
Result<nlohmann::json> folder_operation(const std::filesystem::path& data);

// Moves the game into `target` with "progress" events (phase "Переносим
// игру", at most every 120 ms) and replies like "folder" about the new place.
Result<nlohmann::json> move_operation(const std::filesystem::path& data, const std::filesystem::path& target,
                                      const Host& host);

// "move" for the front ends, which pass a path where other operations pass
// a channel: the reply as compact JSON text, like `work`'s.
Result<std::string> work_move(const std::filesystem::path& target, const Host& host);

} // namespace talvenor
