#pragma once
// Content-defined blocks: FastCDC with a gear hash, normalized chunking of
// level 1 and two bytes per step. The installer cuts installed files to find
// blocks the release already has, so every cut must land exactly where the
// release server's cutter puts it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "lib/error.h"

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

// `bytes` points into the chunker's buffer and stays valid until the next
// call of `next`.
struct Block {
    std::uint64_t offset;
    std::uint32_t length;
    std::span<const std::uint8_t> bytes;
    std::uint64_t hash;
};

// Cuts what an open file holds from its current position to its end. The
// descriptor stays the caller's.
class Chunker {
public:
    explicit Chunker(int fd);
    Chunker(Chunker&&) noexcept = default;
    Chunker& operator=(Chunker&&) noexcept = default;

    // The next block, or nullopt after the last one. A read error ends the
    // stream: it is returned by this call and by every later one, so a caller
    // that goes on never mistakes a failed read for the end of the file.
    Result<std::optional<Block>> next();

private:
    Result<void> fill();

    int fd_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t start_ = 0; // first byte not yet yielded
    std::size_t end_ = 0;   // one past the last byte read
    std::uint64_t offset_ = 0;
    bool at_end_ = false;
    std::optional<Error> failure_;
};

Chunker chunks(int fd);

} // namespace talvenor
