#pragma once
// Running a staged newer launcher in this one's place at start-up.

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "lib/catalogue/feed.h"

namespace talvenor::self_update {

// A run of the staged launcher that fails sooner than this after its start
// throws the staged launcher file away.
inline constexpr std::chrono::seconds QUICK_FAILURE{20};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// When `updates` (the launcher update directory) holds a verified staged
// launcher newer than this one, extracts it into a temporary directory
// there, runs it with TALVENOR_LAUNCHER_CHILD=1 in `launcher_dir` and waits.
// True: it ran, and this process is to end. False: nothing newer was staged,
// this process is itself a handed-off child, or the child failed quickly
// (then the staged file is deleted unless it changed meanwhile). An error
// means nothing was started. Only the feed's key is used.
Result<bool> handoff(const Feed& feed, const std::filesystem::path& updates, const std::filesystem::path& launcher_dir,
                     const Clock& clock = std::chrono::steady_clock::now);

} // namespace talvenor::self_update
