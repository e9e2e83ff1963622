#pragma once
// Content-defined blocks of a file: the cut search of cut.h run over what
// an open file holds, a buffer at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "lib/chunker/cut.h"

namespace talvenor {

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
    // Whether the next call of `next` moves the bytes left in the buffer to
    // its front. Until it does, the bytes of the blocks yielded so far stay
    // where they are, so they can be read elsewhere while the cut goes on.
    bool moves_on_next() const;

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
