#pragma once
// The reporter of the "apply" operation: turns a pause request into the pause
// error and sends a progress event at most every 120 ms, except that a
// finished count is always sent. The first report always sends.

#include <atomic>
#include <chrono>
#include <functional>

#include "base/error.h"
#include "lib/install/progress.h"

namespace talvenor {

inline constexpr const char* PAUSE_MESSAGE = "На паузе. Загрузка продолжится с сохранённого блока.";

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

} // namespace talvenor
