#pragma once
// The channel directory's state file and what is installed there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/files.h"

namespace talvenor {

// The names of a channel directory's own files.
inline constexpr const char* STATE_FILE = "state.json";
inline constexpr const char* LOCK_FILE = "update.lock";

// Takes the lock of a directory (a channel or the launcher's updates),
// creating it when missing; a second holder, even in the same process,
// fails with "Лаунчер уже занят".
Result<Lock> lock(const std::filesystem::path& dir);

struct State {
    std::optional<std::string> current;  // version directory in use
    std::optional<std::string> previous; // version directory kept for rollback
    std::optional<std::string> newest;   // newest version ever installed here

    bool operator==(const State&) const = default;

    // A channel directory without "state.json" has an empty state. The
    // directory names are checked so that they never leave the channel
    // directory when joined to it.
    static Result<State> load(const std::filesystem::path& channel_dir);
    Result<void> commit(const std::filesystem::path& channel_dir) const;
    // Makes `previous` current and commits; "newest" stays.
    Result<void> rollback(const std::filesystem::path& channel_dir);

    std::string to_json() const;
    static Result<State> parse(std::string_view json);
};

// A version directory name: a version text, optionally followed by
// "-repair-" and a tag of ASCII letters and digits.
Result<void> check_dir_name(std::string_view name);

// What is installed on a channel, as the page sees it.
struct Snapshot {
    std::optional<std::string> version;
    bool installed = false;
    bool managed = false;
    bool previous = false;
    std::optional<std::filesystem::path> game_dir; // set only when the game may be started
};

Result<Snapshot> snapshot(const std::filesystem::path& games_root, std::string_view channel);

} // namespace talvenor
