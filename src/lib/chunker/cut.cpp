#include "lib/chunker/cut.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "lib/chunker/chunker_gear.h"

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
// The even-byte test of the rule, (h << 1 + GEAR_LS) & MASK_LS, is the same
// test of that one-byte hash against the unshifted mask, so every position
// can be tested as h & mask with h = (h << 1) + GEAR[byte].
//
// The window is CHAINS stretches of SPAN bytes searched in lockstep: one
// chain alone is bound by the latency of its shift and add, several keep the
// CPU's ports busy. Windows are laid from MIN_CUT on, so one of their edges
// falls on AVG_CUT, where the mask changes.
constexpr std::size_t HISTORY = 64;

// The hash after the odd byte just before the even position `at`.
std::uint64_t hash_before(const std::uint8_t* s, std::size_t at) {
    std::uint64_t h = 0;
    for (std::size_t a = std::max(MIN_CUT, at - HISTORY); a < at; a += 2) h = (h << 2) + GEAR_LS[s[a]] + GEAR[s[a + 1]];
    return h;
}

struct Masks {
    std::uint64_t odd;
    std::uint64_t even;
};
constexpr Masks SMALL{MASK_S, MASK_S_LS};
constexpr Masks LARGE{MASK_L, MASK_L_LS};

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

#if defined(__x86_64__) && !defined(TALVENOR_PORTABLE_CUT)

// Two chains and one shift per eight bytes: after byte i of a group of eight
// a chain holds its hash shifted left by 7 - i, so byte i adds its entry of
// GEAR << (7 - i) and is tested against the mask shifted alike (the masks
// end at bit 47, so nothing they test is shifted out). That leaves a byte
// load, an add from the table and a test per byte. It takes fourteen
// registers (eight masks, two hashes, the position, the tables, the
// arguments and the byte), more than the compiler keeps without spilling
// masks into the loop, hence the assembly.
constexpr std::size_t CHAINS = 2;
constexpr std::size_t SPAN = 8192;

alignas(64) constexpr std::array<std::uint64_t, 8 * 256> SHIFTED = [] {
    std::array<std::uint64_t, 8 * 256> shifted{};
    for (std::size_t s = 0; s < 8; ++s)
        for (std::size_t b = 0; b < 256; ++b) shifted[s * 256 + b] = GEAR[b] << s;
    return shifted;
}();

// What the loop reads and leaves; the offsets are spelled out in the assembly.
struct Lockstep {
    const std::uint8_t* at;
    const std::uint8_t* stop;
    const std::uint64_t* tables;
    std::uint64_t masks[8];
    std::uint64_t h[CHAINS];
    std::uint64_t matched;
};
static_assert(offsetof(Lockstep, stop) == 8 && offsetof(Lockstep, tables) == 16 && offsetof(Lockstep, masks) == 24 &&
              offsetof(Lockstep, h) == 88 && offsetof(Lockstep, matched) == 104);

// Byte i of the group in both chains: its table is GEAR << (7 - i), at
// 2048 * (7 - i), and its mask register holds the mask shifted alike.
#define TALVENOR_CUT_BYTE(first, second, table, mask) \
    "movzbl " #first                                  \
    "(%%rsi), %%ecx\n\t"                              \
    "add " #table                                     \
    "(%%r8,%%rcx,8), %%rax\n\t"                       \
    "test %%" #mask                                   \
    ", %%rax\n\t"                                     \
    "jz 2f\n\t"                                       \
    "movzbl " #second                                 \
    "(%%rsi), %%ecx\n\t"                              \
    "add " #table                                     \
    "(%%r8,%%rcx,8), %%rdx\n\t"                       \
    "test %%" #mask                                   \
    ", %%rdx\n\t"                                     \
    "jz 2f\n\t"

// Runs both chains from `at` to `stop`; `matched` tells whether a group held
// a match, and then `at` is that group and every stretch is clean before it.
void run_lockstep(Lockstep* state) {
    static_assert(SPAN == 8192, "the second chain's offsets below are SPAN + i");
    asm volatile(
        "mov 0(%%rdi), %%rsi\n\t"
        "mov 16(%%rdi), %%r8\n\t"
        "mov 24(%%rdi), %%r9\n\t"
        "mov 32(%%rdi), %%r10\n\t"
        "mov 40(%%rdi), %%r11\n\t"
        "mov 48(%%rdi), %%r12\n\t"
        "mov 56(%%rdi), %%r13\n\t"
        "mov 64(%%rdi), %%r14\n\t"
        "mov 72(%%rdi), %%r15\n\t"
        "mov 80(%%rdi), %%rbx\n\t"
        "mov 88(%%rdi), %%rax\n\t"
        "mov 96(%%rdi), %%rdx\n\t"
        ".p2align 5\n"
        "1:\n\t"
        "shl $8, %%rax\n\t"
        "shl $8, %%rdx\n\t"
        TALVENOR_CUT_BYTE(0, 8192, 14336, r9)
        TALVENOR_CUT_BYTE(1, 8193, 12288, r10)
        TALVENOR_CUT_BYTE(2, 8194, 10240, r11)
        TALVENOR_CUT_BYTE(3, 8195, 8192, r12)
        TALVENOR_CUT_BYTE(4, 8196, 6144, r13)
        TALVENOR_CUT_BYTE(5, 8197, 4096, r14)
        TALVENOR_CUT_BYTE(6, 8198, 2048, r15)
        TALVENOR_CUT_BYTE(7, 8199, 0, rbx)
        "add $8, %%rsi\n\t"
        "cmp 8(%%rdi), %%rsi\n\t"
        "jne 1b\n\t"
        "xor %%ecx, %%ecx\n\t"
        "jmp 3f\n"
        "2:\n\t"
        "mov $1, %%ecx\n"
        "3:\n\t"
        "mov %%rsi, 0(%%rdi)\n\t"
        "mov %%rax, 88(%%rdi)\n\t"
        "mov %%rdx, 96(%%rdi)\n\t"
        "mov %%rcx, 104(%%rdi)\n\t"
        :
        : "D"(state)
        : "rax", "rbx", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "memory", "cc");
}
#undef TALVENOR_CUT_BYTE

// The offset into the stretches of the first group in which some chain
// matched, or SPAN. Without a match `h` holds each chain's hash at the end
// of its stretch.
std::size_t lockstep(const std::uint8_t* window, std::uint64_t (&h)[CHAINS], std::uint64_t mask) {
    Lockstep state{window, window + SPAN, SHIFTED.data(), {}, {h[0], h[1]}, 0};
    for (std::size_t i = 0; i < 8; ++i) state.masks[i] = mask << (7 - i);
    run_lockstep(&state);
    if (state.matched) return static_cast<std::size_t>(state.at - window);
    h[0] = state.h[0], h[1] = state.h[1];
    return SPAN;
}

#else

// Four chains, each step a shift-add and a test per byte. Four already make
// the two loads per byte (the byte and its table entry) the limit; since
// SPAN is a multiple of 4096 all chains read lines of one L1 set, whose
// eight ways must also hold the table's line.
constexpr std::size_t CHAINS = 4;
constexpr std::size_t SPAN = 4096;

// GEAR_LS followed by GEAR, so that the search needs one base register.
constexpr std::array<std::uint64_t, 512> BOTH = [] {
    std::array<std::uint64_t, 512> both{};
    for (std::size_t i = 0; i < 256; ++i) both[i] = GEAR_LS[i], both[256 + i] = GEAR[i];
    return both;
}();

template <std::size_t... k>
[[gnu::always_inline]] inline std::size_t lockstep_of(const std::uint8_t* window, std::uint64_t (&h)[CHAINS], Masks m,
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

// The offset into the stretches of the first step at which some chain
// matched, or SPAN. Without a match `h` holds each chain's hash at the end
// of its stretch.
std::size_t lockstep(const std::uint8_t* window, std::uint64_t (&h)[CHAINS], std::uint64_t mask) {
    return lockstep_of(window, h, Masks{mask, mask << 1}, std::make_index_sequence<CHAINS>{});
}

#endif

constexpr std::size_t WINDOW = CHAINS * SPAN;
static_assert((AVG_CUT - MIN_CUT) % WINDOW == 0 && SPAN % 8 == 0 && SPAN >= HISTORY);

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
        if (std::size_t t = lockstep(s + pos, chains, m.odd); t < SPAN) {
            if (auto found = resolve(s, pos, t, m)) return *found;
            // A match the stretches cannot find again is a bug here; the
            // plain rule still gives the right cut, and a cut of length 0
            // would stall every caller.
            assert(false && "a chain matched but no stretch holds the match");
            return cut_scalar(bytes);
        }
        h = chains[CHAINS - 1];
    }
    const std::size_t middle = std::clamp(AVG_CUT, pos, end);
    if (std::size_t at = scan(s, pos, middle, h, SMALL); at < middle) return {at, h};
    if (std::size_t at = scan(s, middle, end, h, LARGE); at < end) return {at, h};
    return {n, h};
}

} // namespace talvenor
