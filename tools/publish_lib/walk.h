#pragma once
// The files of a game directory as a release lists them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace talvenor::publish {

struct GameFile {
    std::string path;               // relative, "/"-separated, UTF-8
    std::filesystem::path location; // where it is on disk
    std::uint64_t size = 0;
};

// Every regular file below `dir`, sorted by `path` in byte order. Symbolic
// links and special files are refused rather than followed or skipped: a
// link could publish a file from outside the game, and a skipped file would
// be missing from every installation. Names must be UTF-8.
Result<std::vector<GameFile>> game_files(const std::filesystem::path& dir);

} // namespace talvenor::publish
