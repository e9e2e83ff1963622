#pragma once
// Copies a file or a whole directory tree between two directories, for
// moving the game to another file system. Links are never followed: a link
// is copied as a link, so a link planted in a game directory cannot make
// the copy read or write outside it. Devices, FIFOs and sockets are left
// out. Every file and directory is flushed to disk before it counts as done.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/error.h"

namespace talvenor {

struct CopyHooks {
    // After each block written, with its size in bytes.
    std::function<Result<void>(std::uint64_t bytes)> copied;
    // After each regular file is complete and flushed, with its path below
    // the copied entry ("data/world.pak"; empty when the entry is the file).
    std::function<Result<void>(const std::filesystem::path& relative)> finished;
};

// Copies the entry `name` of the directory `from` into the directory `to`
// under the same name, replacing whatever is there. An error of a hook ends
// the copy with that error.
Result<void> copy_entry(int from, const char* name, int to, const CopyHooks& hooks);

// The sum of the sizes of the regular files of the entry.
Result<std::uint64_t> entry_bytes(int dir, const char* name);

} // namespace talvenor
