#pragma once
// Brings a channel directory to a release, block by block: blocks already
// staged are kept, blocks of the installed game are reused, the rest is
// downloaded in ranged requests, and the finished version replaces the
// current one in one rename.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/error.h"
#include "lib/release.h"

namespace talvenor {

class Feed;

struct Progress {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t reused = 0;

    std::string to_json() const;
};

// Called after every step; an error stops the installation at once.
using Reporter = std::function<Result<void>(const Progress&)>;

// `source` is the playable game directory whose files may give blocks. The
// release is taken over: its block strings are freed once the installation
// has packed them, so a caller that has no further use for it moves it in.
Result<Progress> install(const std::filesystem::path& channel_dir,
                         const std::optional<std::filesystem::path>& source, Feed& feed, Release release,
                         const Reporter& report);

// The reporter of the "apply" operation: turns a pause request into the pause
// error and sends a progress event at most every 120 ms, except that a
// finished count is always sent. The first report always sends.
class ApplyReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Send = std::function<Result<void>(const Progress&)>;

    ApplyReporter(Send send, const std::atomic<bool>& paused, Clock clock = std::chrono::steady_clock::now);
    Result<void> operator()(const Progress& progress);

private:
    Send send_;
    const std::atomic<bool>& paused_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
};

inline constexpr const char* PAUSE_MESSAGE = "На паузе. Загрузка продолжится с сохранённого блока.";

} // namespace talvenor
