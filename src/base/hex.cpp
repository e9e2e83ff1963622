/*
 * Converts bytes to lowercase hex and back, two digits per byte with the high half first. Decoding
 * requires an even length, then stops at the first bad character and reports it with its
 * zero-based position.
 */
#include "base/hex.h"

#include <cstdio>

namespace talvenor {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which hex_decode turns into an error.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character as a quoted character literal, escaped the way it would be
// written in source: 'x', '\n', '\u{e9}'.
std::string quoted(unsigned char c) {
    switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
    }
    if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "'\\u{%x}'", static_cast<unsigned>(c));
    return buffer;
}

Error invalid_character(std::string_view text, std::size_t position) {
    return Error("Invalid character " + quoted(static_cast<unsigned char>(text[position])) + " at position " +
                 std::to_string(position));
}

} // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    return out;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return Error("Odd number of digits");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit_value(text[i]);
        if (high < 0) return invalid_character(text, i);
        int low = digit_value(text[i + 1]);
        if (low < 0) return invalid_character(text, i + 1);
        // Both digits are 0 to 15 here, so the halves cannot overlap: "a7" gives 10 << 4 | 7 =
        // 167.
        out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

} // namespace talvenor
