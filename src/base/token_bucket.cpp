/*
 * Keeps a token balance that elapsed time raises and spending lowers, possibly below zero. Only a
 * refill reads the clock after construction, so callers refill before asking whether the bucket is
 * open.
 */
#include "base/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace talvenor {

TokenBucket::TokenBucket(Clock clock) : clock_(std::move(clock)), refilled_(clock_()) {}

double TokenBucket::burst() const { return std::max(16384.0, static_cast<double>(rate_) / 10); }

void TokenBucket::set_rate(std::uint64_t bytes_per_second) {
    if (rate_ == bytes_per_second) return;
    // Time already passed is credited at the old rate, before the new one applies.
    refill();
    rate_ = bytes_per_second;
    tokens_ = std::min(tokens_, burst());
}

void TokenBucket::refill() {
    auto now = clock_();
    double seconds = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    if (rate_ == 0) return;
    tokens_ = std::min(burst(), tokens_ + seconds * static_cast<double>(rate_));
}

void TokenBucket::spend(std::uint64_t bytes) {
    if (rate_ > 0) tokens_ -= static_cast<double>(bytes);
}

std::chrono::milliseconds TokenBucket::until_open() const {
    if (open()) return std::chrono::milliseconds(0);
    // Rounded up, so that a wait of this long always finds the bucket open.
    auto ms = std::ceil(-tokens_ * 1000 / static_cast<double>(rate_));
    // Opening needs more than zero tokens, hence the extra millisecond: at 1000 bytes per second,
    // a debt of 500 gives 501 ms.
    return std::chrono::milliseconds(static_cast<long long>(ms) + 1);
}

} // namespace talvenor
