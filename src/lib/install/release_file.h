#pragma once
// A file of a release, opened below the directory that holds the version
// (installed or staged) without following any link, and the player's words
// for what stood in its place instead.

#include <filesystem>

#include "base/beneath.h"
#include "base/error.h"
#include "base/fd.h"

namespace talvenor {

// open_file_beneath with its refusals worded for the player: "Не обычный
// файл", "Не папка" and "Недопустимый путь", each keeping its code. Any
// other failure passes unchanged.
Result<Fd> open_release_file(int root, const std::filesystem::path& path, int flags, Stray stray);

} // namespace talvenor
