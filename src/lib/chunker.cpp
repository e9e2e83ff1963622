#include "lib/chunker.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/chunker_gear.h"

namespace talvenor {

using gear::GEAR;
using gear::GEAR_LS;

static_assert(std::popcount(MASK_S) == 19 && std::popcount(MASK_L) == 17);

Cut cut_scalar(std::span<const std::uint8_t> s) {
    const std::size_t n = s.size();
    if (n <= MIN_CUT) return {n, 0};
    const std::size_t c = n < AVG_CUT ? n : AVG_CUT;
    std::uint64_t h = 0;
    std::size_t i = MIN_CUT / 2;
    for (; i < c / 2; ++i) {
        const std::size_t a = 2 * i;
        h = (h << 2) + GEAR_LS[s[a]];
        if ((h & MASK_S_LS) == 0) return {a, h};
        h += GEAR[s[a + 1]];
        if ((h & MASK_S) == 0) return {a + 1, h};
    }
    for (; i < n / 2; ++i) {
        const std::size_t a = 2 * i;
        h = (h << 2) + GEAR_LS[s[a]];
        if ((h & MASK_L_LS) == 0) return {a, h};
        h += GEAR[s[a + 1]];
        if ((h & MASK_L) == 0) return {a + 1, h};
    }
    return {n, h};
}

namespace {

// Why the search can be split: after the odd byte of a step, h is the plain
// one-byte-per-step gear hash, the sum of GEAR[byte] shifted left by its
// distance from the current byte. Bytes 64 or more back are shifted out, so
// the hash at any position is recomputed exactly from the 64 bytes before it
// (or from MIN_CUT on, where the hash starts at 0). Stretches of the buffer
// can therefore be searched independently once each has been warmed up.
//
// The window is CHAINS stretches of SPAN bytes searched in lockstep: one
// chain alone is bound by the latency of its shift and add, several keep the
// CPU's ports busy. Four already make the two loads per byte (the byte and
// its table entry) the limit; more only add warm-up and resolving work, and
// since SPAN is a multiple of 4096 all chains read lines of one L1 set, whose
// eight ways must also hold the table's line. Windows are laid from MIN_CUT
// on, so one of their edges falls on AVG_CUT, where the mask changes.
constexpr std::size_t CHAINS = 4;
constexpr std::size_t SPAN = 4096;
constexpr std::size_t WINDOW = CHAINS * SPAN;
constexpr std::size_t HISTORY = 64;
static_assert((AVG_CUT - MIN_CUT) % WINDOW == 0 && SPAN % 2 == 0 && SPAN >= HISTORY);

struct Masks {
    std::uint64_t odd;
    std::uint64_t even;
};
constexpr Masks SMALL{MASK_S, MASK_S_LS};
constexpr Masks LARGE{MASK_L, MASK_L_LS};

// GEAR_LS followed by GEAR, so that the search needs one base register.
constexpr std::array<std::uint64_t, 512> BOTH = [] {
    std::array<std::uint64_t, 512> both{};
    for (std::size_t i = 0; i < 256; ++i) both[i] = GEAR_LS[i], both[256 + i] = GEAR[i];
    return both;
}();

// The hash after the odd byte just before the even position `at`.
std::uint64_t hash_before(const std::uint8_t* s, std::size_t at) {
    std::uint64_t h = 0;
    for (std::size_t a = std::max(MIN_CUT, at - HISTORY); a < at; a += 2)
        h = (h << 2) + GEAR_LS[s[a]] + GEAR[s[a + 1]];
    return h;
}

// Steps from the even position `from` up to the even position `to`, holding
// the hash in `h`; the position of the first match, or `to`.
std::size_t scan(const std::uint8_t* s, std::size_t from, std::size_t to, std::uint64_t& h, Masks m) {
    for (std::size_t a = from; a < to; a += 2) {
        h = (h << 2) + GEAR_LS[s[a]];
        if ((h & m.even) == 0) return a;
        h += GEAR[s[a + 1]];
        if ((h & m.odd) == 0) return a + 1;
    }
    return to;
}

// Runs the chains of one window in lockstep; the offset into the stretches
// of the first step at which some chain matched, or SPAN. Without a match `h`
// holds each chain's hash at the end of its stretch.
template <std::size_t... k>
[[gnu::always_inline]] inline std::size_t lockstep(const std::uint8_t* window, std::uint64_t (&h)[CHAINS], Masks m,
                                                   std::index_sequence<k...>) {
    std::uint64_t g[CHAINS] = {h[k]...};
    const std::uint64_t* table = BOTH.data();
    const std::uint8_t* const stop = window + SPAN;
    for (const std::uint8_t* p = window; p != stop; p += 2) {
        if (((g[k] = (g[k] << 2) + table[p[k * SPAN]], (g[k] & m.even) == 0) || ...)) return p - window;
        if (((g[k] += table[256 + p[k * SPAN + 1]], (g[k] & m.odd) == 0) || ...)) return p - window;
    }
    ((h[k] = g[k]), ...);
    return SPAN;
}

// Some chain matched at offset `t` of its stretch, so every stretch is clean
// before `t`; the earliest match is in the first stretch that has one from
// `t` on.
std::optional<Cut> resolve(const std::uint8_t* s, std::size_t window, std::size_t t, Masks m) {
    for (std::size_t i = 0; i < CHAINS; ++i) {
        const std::size_t from = window + i * SPAN + t, to = window + (i + 1) * SPAN;
        std::uint64_t h = hash_before(s, from);
        if (std::size_t at = scan(s, from, to, h, m); at < to) return Cut{at, h};
    }
    return std::nullopt;
}

} // namespace

Cut cut(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n <= MIN_CUT) return {n, 0};
    const std::uint8_t* s = bytes.data();
    // In an odd tail the last byte only ever completes half a step.
    const std::size_t end = n & ~std::size_t{1};
    std::uint64_t h = 0;
    std::size_t pos = MIN_CUT;
    for (; end - pos >= WINDOW; pos += WINDOW) {
        const Masks m = pos < AVG_CUT ? SMALL : LARGE;
        std::uint64_t chains[CHAINS];
        chains[0] = h;
        for (std::size_t i = 1; i < CHAINS; ++i) chains[i] = hash_before(s, pos + i * SPAN);
        if (std::size_t t = lockstep(s + pos, chains, m, std::make_index_sequence<CHAINS>{}); t < SPAN) {
            if (auto found = resolve(s, pos, t, m)) return *found;
            // A match the stretches cannot find again is a bug here; the
            // plain rule still gives the right cut, and a cut of length 0
            // would stall every caller.
            assert(!"a chain matched but no stretch holds the match");
            return cut_scalar(bytes);
        }
        h = chains[CHAINS - 1];
    }
    const std::size_t middle = std::clamp(AVG_CUT, pos, end);
    if (std::size_t at = scan(s, pos, middle, h, SMALL); at < middle) return {at, h};
    if (std::size_t at = scan(s, middle, end, h, LARGE); at < end) return {at, h};
    return {n, h};
}

namespace {
// Twice the largest block, so that the rest of the buffer is moved to the
// front at most once per MAX_CUT bytes yielded rather than after every block.
constexpr std::size_t CAPACITY = 2 * MAX_CUT;
} // namespace

Chunker::Chunker(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(CAPACITY)) {}

Chunker chunks(int fd) { return Chunker(fd); }

Result<void> Chunker::fill() {
    if (at_end_ || end_ - start_ >= MAX_CUT) return {};
    if (CAPACITY - start_ < MAX_CUT) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ < CAPACITY) {
        ssize_t got = ::read(fd_, buffer_.get() + end_, CAPACITY - end_);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (got == 0) {
            at_end_ = true;
            break;
        }
        end_ += static_cast<std::size_t>(got);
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
