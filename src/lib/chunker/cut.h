#pragma once
// The cut search of the content-defined blocks: FastCDC with a gear hash,
// normalized chunking of level 1 and two bytes per step. It takes bytes and
// reads nothing; chunker.h cuts whole files with it. The installer cuts
// installed files to find blocks the release already has, so every cut must
// land exactly where the release server's cutter puts it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace talvenor {

inline constexpr std::size_t MIN_CUT = 65536, AVG_CUT = 262144, MAX_CUT = 1048576;

inline constexpr std::uint64_t MASK_S = 0x0000d91707537000; // before the average size: 19 bits
inline constexpr std::uint64_t MASK_L = 0x0000d90703537000; // after it: 17 bits
inline constexpr std::uint64_t MASK_S_LS = MASK_S << 1;
inline constexpr std::uint64_t MASK_L_LS = MASK_L << 1;

// The length of the next block and the gear hash at its cut. Without a cut
// the block is the whole input and the hash is where the search stopped.
struct Cut {
    std::size_t length;
    std::uint64_t hash;
    bool operator==(const Cut&) const = default;
};

// The next cut in `bytes`, which hold the next min(MAX_CUT, bytes left) bytes
// of a file. `cut` searches several stretches at once; `cut_scalar` is the
// step-by-step rule both must agree with on every input.
Cut cut(std::span<const std::uint8_t> bytes);
Cut cut_scalar(std::span<const std::uint8_t> bytes);

} // namespace talvenor
