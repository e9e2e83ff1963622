#pragma once
// Game files are opened relative to their version or staging directory, one
// component at a time and never through a symbolic link, so that a link
// planted below a channel directory cannot make the launcher read or write
// anything outside it. Only regular files count as game files: a directory,
// a FIFO or a device where a file belongs is treated as a missing file, and
// opening never blocks on a FIFO.

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace talvenor {

enum class Stray {
    refuse, // report it: an installed version or a reuse source is only read
    remove, // delete it and make what belongs there: the staging directory is the launcher's own
};

// Opens a directory the launcher names itself (a version or staging directory).
Result<Fd> open_directory(const std::filesystem::path& path);

// Opens the regular file `relative` below `root` with `flags` (O_RDONLY, or
// O_RDWR | O_CREAT with `mode`). With Stray::remove, a link (symbolic, or a
// file with more than one hard link) or another kind of entry in the file's
// place, or on the way to it, is deleted and the file created afresh.
Result<Fd> open_file_beneath(int root, const std::filesystem::path& relative, int flags, Stray stray,
                             mode_t mode = 0666);

// Deletes the entry `name` of the directory `dir`, a whole tree included,
// without following any link inside it.
Result<void> remove_beneath(int dir, const char* name);

} // namespace talvenor
