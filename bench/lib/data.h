#pragma once
// The 1 GiB of pseudo-random bytes the throughput benchmarks share, made
// once from a fixed seed so every run measures the same data.

#include <cstdint>
#include <cstring>
#include <vector>

namespace talvenor::bench {

inline constexpr std::size_t GIB = std::size_t{1} << 30;

inline const std::vector<std::uint8_t>& gib_of_data() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(GIB);
        std::uint64_t x = 0x243f6a8885a308d3ULL;
        for (std::size_t i = 0; i < GIB; i += 8) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(&out[i], &x, 8);
        }
        return out;
    }();
    return bytes;
}

} // namespace talvenor::bench
