#pragma once
// The games folder: the folder that holds the channel directories. By
// default it is "games" in the data directory; the player may choose another
// one (a second disk, a memory card), which a small record in the data
// directory then names.

#include <filesystem>

#include "base/error.h"

namespace talvenor {

struct GamesFolder {
    std::filesystem::path path;
    bool chosen = false; // a record names it; else it is the default one
};

// The channel directories a games folder may hold.
inline constexpr const char* CHANNELS[] = {"stable", "beta"};

// The record's file in the data directory.
inline constexpr const char* GAMES_RECORD = "games.json";
// The empty file that marks a chosen folder as the launcher's. A mount point
// whose disk is not plugged in is an existing, empty directory; the mark
// tells it from the folder on the disk.
inline constexpr const char* GAMES_MARK = ".talvenor_games";

std::filesystem::path default_games_folder(const std::filesystem::path& data);

// An absolute path without "." or ".." steps and without a trailing "/", the
// form in which a folder is stored and compared.
std::filesystem::path folder_path(const std::filesystem::path& path);

// The folder the record names, or the default one when there is no record.
// A record that cannot be read is an error: guessing would install the game
// a second time elsewhere.
Result<GamesFolder> read_games_folder(const std::filesystem::path& data);

// Writes the record {"path":…} with the atomic writer. The path must be
// absolute, and it must read back as written (JSON holds only UTF-8).
Result<void> save_games_folder(const std::filesystem::path& data, const std::filesystem::path& folder);

// The default folder is always there to be created. A chosen one must
// exist as a directory and hold the mark or a channel directory.
bool folder_available(const GamesFolder& folder);

// "Папка игры недоступна: <path>".
Error unavailable_folder(const std::filesystem::path& folder);

// Puts the mark into a chosen folder (flushed), or takes it away again.
Result<void> mark_games_folder(const std::filesystem::path& folder);
void unmark_games_folder(const std::filesystem::path& folder);

} // namespace talvenor
