/*
 * Walks the text once, taking from each lead byte the sequence length and the range allowed for
 * the second byte; empty text passes.
 */
#include "base/utf8.h"

#include <cstddef>

namespace talvenor {

bool is_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            // E0 9F BF would spell U+07FF in three bytes where two suffice; ED A0 80 would be the
            // surrogate U+D800.
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // Comes before the reads of p[1] and beyond, which a truncated sequence would carry past
        // the end.
        if (static_cast<std::size_t>(end - p) < length) return false;
        if (p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (p[i] < 0x80 || p[i] > 0xbf) return false;
        p += length;
    }
    return true;
}

} // namespace talvenor
