#pragma once
// Holds the bytes given out by all connections together to a rate in bytes
// per second, read anew at every step so that a change of the setting takes
// effect at once; 0 lets everything through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace talvenor::lan {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit Pacer(const std::atomic<std::uint64_t>* rate) : rate_(rate) {}

    // When `bytes` more may go out: each call books its share of the line
    // after every earlier one. The caller waits until then.
    Clock::time_point book(std::uint64_t bytes, Clock::time_point now);
    // The largest piece worth booking at once at the present rate: about a
    // tenth of a second's worth, so that connections take turns.
    std::size_t step() const;

private:
    const std::atomic<std::uint64_t>* rate_;
    std::mutex mutex_;
    Clock::time_point free_at_{};
};

} // namespace talvenor::lan
