#pragma once
// Removing what killed operations leave behind. Every writer of a channel
// directory or of the launcher update directory holds that directory's lock,
// so an operation that holds it knows that a temporary entry it finds there
// belongs to no live writer.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.h"
#include "base/error.h"
#include "lib/channel/state.h"

namespace talvenor {

// ".tmp" followed by 6 ASCII letters and digits: the name of every temporary
// file and directory the launcher makes.
bool is_temporary_name(std::string_view name);

// Removes the regular files with a temporary name from the open directory
// `dir` that were last written before `written_before`. Under the lock that
// all writers of the directory hold, pass time_point::max(): every one of
// them is stale.
Result<void> remove_temporary_files(
    int dir, std::chrono::system_clock::time_point written_before = std::chrono::system_clock::time_point::max());

// Removes from a channel directory, with its lock held: the temporary files
// of interrupted saves, release record files whose version directory is
// gone, the directories made only to find a free repair tag, and the staging
// directories of versions older than the state's "newest". Nothing the state
// names is touched, nor the staging directory of "newest" or a newer
// version, nor "staging.sha256". Links are removed, never followed. Every
// entry is tried; the first failure is returned.
Result<void> tidy_channel(const std::filesystem::path& channel_dir, const State& state);

// The application data directory has no lock: the usage file's writer works
// without one. Its temporary files are removed only when they were last
// written this long ago, far longer than any save of that small file takes.
inline constexpr std::chrono::minutes STALE_AFTER{10};
Result<void> tidy_data_dir(const std::filesystem::path& data_dir,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace talvenor
