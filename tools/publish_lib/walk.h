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
    bool executable = false; // any execute bit set
};

// Every regular file below `dir`, sorted by `path` in byte order. Symbolic
// links and special files are refused rather than followed or skipped: a
// link could publish a file from outside the game, and a skipped file would
// be missing from every installation. Names must be UTF-8.
//
// An entry that matches one of `excludes` is left out before it is looked
// at, a directory with everything below it. A pattern is a shell glob
// (fnmatch) matched against the entry's "/"-separated path relative to
// `dir`, where "*" stays within one piece, and against its name alone: so
// ".DS_Store" leaves out every such file, "logs" every such directory and
// "data/*.tmp" only those in data/.
Result<std::vector<GameFile>> game_files(const std::filesystem::path& dir,
                                         const std::vector<std::string>& excludes = {});

// Whether a piece of `path` starts with a dot: files like .DS_Store that
// nobody usually means to ship.
bool is_dot_file(std::string_view path);

} // namespace talvenor::publish
