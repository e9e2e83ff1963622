#pragma once
// A rate limit shared by many transfers: tokens are bytes, refilled at the
// rate as time passes, up to a small burst. Spending may run into debt by
// one piece of data, which the refill pays back, so the rate holds on
// average however large the pieces. Time comes from the clock given, so the
// rule can be checked without waiting for it.

#include <chrono>
#include <cstdint>
#include <functional>

namespace talvenor {

class TokenBucket {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TokenBucket(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Bytes per second; 0 lifts the limit. What was saved beyond the new
    // burst is dropped.
    void set_rate(std::uint64_t bytes_per_second);
    std::uint64_t rate() const { return rate_; }

    // Adds the tokens the time since the last refill has earned.
    void refill();
    // Whether a piece of data may go now.
    bool open() const { return rate_ == 0 || tokens_ > 0; }
    void spend(std::uint64_t bytes);
    // How long until the bucket opens again; zero when it is open.
    std::chrono::milliseconds until_open() const;

    // The most a limited link may take at once after an idle moment.
    double burst() const;

private:
    Clock clock_;
    std::uint64_t rate_ = 0;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_;
};

} // namespace talvenor
