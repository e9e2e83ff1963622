/*
 * Draws from getrandom through one loop that either fills the whole buffer or returns an error,
 * and shapes the bytes into letters or hexadecimal digits.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/hex.h"

namespace talvenor {
namespace {

Result<void> fill(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // One call may deliver fewer bytes than asked for, so the loop advances by what came; an
        // interrupted call is simply repeated.
        ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace

Result<void> random_bytes(std::span<std::uint8_t> out) { return fill(out.data(), out.size()); }

Result<std::string> random_letters(std::size_t n) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr unsigned SIZE = sizeof ALPHABET - 1; // 62
    std::string out;
    out.reserve(n);
    std::uint8_t bytes[64];
    while (out.size() < n) {
        TRY(fill(bytes, sizeof bytes));
        // Rejection sampling keeps every character equally likely.
        for (std::uint8_t b : bytes) {
            // 62 fits four times into 256, so bytes from 248 up are dropped; kept, they would give
            // A to H a fifth chance.
            if (b >= 256 / SIZE * SIZE) continue;
            out.push_back(ALPHABET[b % SIZE]);
            if (out.size() == n) break;
        }
    }
    return out;
}

Result<std::string> random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    TRY(fill(bytes.data(), n));
    return hex_encode(bytes);
}

} // namespace talvenor
