#include "lib/chunker/chunker.h"

#include <algorithm>
#include <cstring>

#include "base/fd.h"

namespace talvenor {

namespace {
// Twice the largest block, so that the rest of the buffer is moved to the
// front at most once per MAX_CUT bytes yielded rather than after every block.
constexpr std::size_t CAPACITY = 2 * MAX_CUT;
} // namespace

Chunker::Chunker(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(CAPACITY)) {}

Chunker chunks(int fd) { return Chunker(fd); }

bool Chunker::moves_on_next() const {
    return !failure_ && !at_end_ && end_ - start_ < MAX_CUT && CAPACITY - start_ < MAX_CUT;
}

Result<void> Chunker::fill() {
    if (at_end_ || end_ - start_ >= MAX_CUT) return {};
    if (CAPACITY - start_ < MAX_CUT) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ < CAPACITY) {
        std::size_t got = TRY(read_some(fd_, std::span(buffer_.get() + end_, CAPACITY - end_)));
        if (got == 0) {
            at_end_ = true;
            break;
        }
        end_ += got;
    }
    return {};
}

Result<std::optional<Block>> Chunker::next() {
    if (failure_) return *failure_;
    if (auto filled = fill(); !filled) {
        failure_ = filled.error();
        return *failure_;
    }
    if (start_ == end_) return std::nullopt;
    const std::span<const std::uint8_t> bytes(buffer_.get() + start_, std::min(end_ - start_, MAX_CUT));
    const Cut c = cut(bytes);
    const Block block{offset_, static_cast<std::uint32_t>(c.length), bytes.first(c.length), c.hash};
    start_ += c.length;
    offset_ += c.length;
    return block;
}

} // namespace talvenor
