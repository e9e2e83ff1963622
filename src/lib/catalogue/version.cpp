#include "lib/catalogue/version.h"

#include <vector>

namespace talvenor {

Result<VersionNumber> number(std::string_view text) {
    // The length test comes first so that an over-long text never reports a
    // bad character.
    if (text.size() > 32) return Error("Неизвестный формат версии");

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // "1..3" yields an empty middle piece, which passes the count below and is refused only in
        // the conversion loop.
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3 && pieces.size() != 4) return Error("Неизвестный формат версии");

    VersionNumber out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        // The whole piece is scanned before any arithmetic, so a bad character is reported even
        // where the digits before it would overflow.
        for (char c : piece)
            if (c < '0' || c > '9') return Error("Некорректная версия");
        if (piece.empty()) return Error("cannot parse integer from empty string");
        std::uint64_t value = 0;
        for (char c : piece) {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Testing after each digit keeps the 64-bit value from wrapping: 4294967295 passes,
            // 4294967296 fails.
            if (value > UINT32_MAX) return Error("number too large to fit in target type");
        }
        out.parts[i] = static_cast<std::uint32_t>(value);
    }
    return out;
}

Result<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    VersionNumber x = TRY(number(a));
    VersionNumber y = TRY(number(b));
    return x <=> y;
}

} // namespace talvenor
