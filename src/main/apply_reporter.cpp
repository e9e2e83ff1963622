/*
 * Gates progress reports by a shared pause flag and the time since the last send.
 */
#include "main/apply_reporter.h"

namespace talvenor {

ApplyReporter::ApplyReporter(Send send, const std::atomic<bool>& paused, Clock clock)
    : send_(std::move(send)), paused_(paused), clock_(std::move(clock)), last_(clock_() - std::chrono::seconds(2)) {}

Result<void> ApplyReporter::operator()(const Progress& progress) {
    if (paused_.load(std::memory_order_relaxed)) return Error(PAUSE_MESSAGE);
    auto now = clock_();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    if (since.count() <= 120 && progress.done != progress.total) return {};
    TRY(send_(progress));
    // Reached only after a successful send, so skipped or failed reports do not delay the next
    // one.
    last_ = now;
    return {};
}

} // namespace talvenor
