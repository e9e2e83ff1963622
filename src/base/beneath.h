#pragma once
// Files are opened relative to a root directory, one component at a time and
// never through a symbolic link, so that a link planted below the root cannot
// make the caller read or write anything outside it. Only regular files
// count: a directory, a FIFO or a device where a file belongs is treated as a
// missing file, and opening never blocks on a FIFO.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace talvenor {

enum class Stray {
    refuse, // report it: for a tree that is only read
    remove, // delete it and make what belongs there: for a tree the caller owns
};

// Opens a directory the caller names itself, following links on the way.
Result<Fd> open_directory(const std::filesystem::path& path);

// Linux has no code for "not a regular file"; systemd answers its own check
// for one with EBADFD, and so does open_file_beneath.
inline constexpr int NOT_A_REGULAR_FILE = EBADFD;

// Opens the regular file `relative` below `root` with `flags` (O_RDONLY, or
// O_RDWR | O_CREAT with `mode`). With Stray::remove, a link (symbolic, or a
// file with more than one hard link) or another kind of entry in the file's
// place, or on the way to it, is deleted and the file created afresh.
// A refusal is a system error whose code says which it is, for the caller to
// word: EINVAL for a path that is empty or climbs out, ENOTDIR for a link or
// anything else but a directory on the way, NOT_A_REGULAR_FILE for anything
// but a regular file in the file's place.
Result<Fd> open_file_beneath(int root, const std::filesystem::path& relative, int flags, Stray stray,
                             mode_t mode = 0666);

// Opens the entry `name` of the directory `dir` as a directory, never
// through a link.
Result<Fd> open_child_directory(int dir, const char* name);

struct DirEntry {
    std::string name;
    struct stat info; // of the entry itself, never of what a link points at
};

// The entries of the open directory `dir`, "." and ".." left out; an entry
// that vanishes while it is listed is left out too.
Result<std::vector<DirEntry>> list_entries(int dir);

// Deletes the entry `name` of the directory `dir`, a whole tree included,
// without following any link inside it.
Result<void> remove_beneath(int dir, const char* name);

} // namespace talvenor
