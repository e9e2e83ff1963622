#pragma once
// Starting the game and judging how its run ended.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/spawn.h"

namespace talvenor::play {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct RunResult {
    // Set when the game could not be started, or its end could not be seen.
    std::optional<Error> spawn_error;
    ExitStatus status{0}; // how the finished game ended
    std::chrono::steady_clock::duration elapsed{};

    bool succeeded() const { return !spawn_error && status.succeeded(); }
    long elapsed_seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(); }
};

// Starts the executable with no arguments in its own directory, inheriting
// the environment and the standard streams (and nothing else), and waits
// until it ends. Never fails itself: a start failure is part of the result.
RunResult run(const std::filesystem::path& executable, const Clock& clock = std::chrono::steady_clock::now);

// "spawn", "nonzero", "crash" or "signal" for a failed run.
std::string_view failure_label(const RunResult& result);

// A failed run shorter than this is a failed start, which restores the
// previous version.
inline constexpr long RECOVERY_WINDOW_SECONDS = 20;

// Marks a game run of this process, from taking the channel lock to the
// verdict, so that the process can outlive its window until the game has
// ended and the lock is still held for the game's whole run.
class [[nodiscard]] Running {
public:
    // Once the process has begun to end (`wait_for_runs`), no new run
    // starts: the caller then waits here until the process is gone.
    Running();
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// Blocks until no game run of this process is in progress, and keeps any
// new one from starting. Called once, when the process is about to end.
void wait_for_runs();

} // namespace talvenor::play
