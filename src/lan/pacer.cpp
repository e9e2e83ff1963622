/*
 * Lines callers up on a single timeline, where each paced booking takes as long as its bytes need
 * at the rate.
 */
#include "lan/pacer.h"

#include <algorithm>

namespace talvenor::lan {

Pacer::Clock::time_point Pacer::book(std::uint64_t bytes, Clock::time_point now) {
    std::uint64_t rate = rate_ ? rate_->load(std::memory_order_relaxed) : 0;
    if (rate == 0) return now;
    std::lock_guard guard(mutex_);
    // A line left idle does not save up a burst.
    Clock::time_point start = std::max(free_at_, now);
    // At 1,000,000 bytes per second, 100,000 bytes move the next start on by 0.1 s.
    free_at_ = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
    return start;
}

std::size_t Pacer::step() const {
    std::uint64_t rate = rate_ ? rate_->load(std::memory_order_relaxed) : 0;
    if (rate == 0) return 1 << 20;
    // Rates below 40,960 still give 4,096.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 10, 4096, 1 << 20));
}

} // namespace talvenor::lan
