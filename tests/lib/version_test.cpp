/*
 * Checks the parsing of version texts into four numbers and their comparison. The parsing table
 * gives either the expected parts or one exact message, which also fixes which error wins when a
 * text has several. The comparison test takes two texts, so it covers parsing errors passed on by
 * the comparison as well.
 */
#include "lib/catalogue/version.h"

#include <gtest/gtest.h>

#include <string>

namespace talvenor {
namespace {

struct ParseCase {
    const char* name;
    std::string text;
    VersionNumber number; // when error is empty
    const char* error;
};

// The length is judged first: 32 bytes pass, and 33 get the format message even if they hold
// letters. Then three or four pieces are required, and a missing fourth counts as 0. Pieces are
// read from left to right, and within one a bad character is reported before overflow:
// 99999999999x is malformed, not too large. The largest part is 4294967295, the top of 32 unsigned
// bits.
const ParseCase PARSE_CASES[] = {
    {"three parts", "1.2.3", {{1, 2, 3, 0}}, ""},
    {"four parts", "1.2.3.4", {{1, 2, 3, 4}}, ""},
    {"zeros", "0.0.0", {{0, 0, 0, 0}}, ""},
    {"leading zeros", "01.002.3", {{1, 2, 3, 0}}, ""},
    {"largest part", "4294967295.0.0", {{4294967295u, 0, 0, 0}}, ""},
    {"exactly 32 bytes", "1000000000.1000000000.1000000000", {{1000000000, 1000000000, 1000000000, 0}}, ""},
    {"part too large", "4294967296.0.0", {}, "number too large to fit in target type"},
    {"two parts", "1.2", {}, "Неизвестный формат версии"},
    {"five parts", "1.2.3.4.5", {}, "Неизвестный формат версии"},
    {"empty text", "", {}, "Неизвестный формат версии"},
    {"33 bytes of digits", "1.2.3" + std::string(28, '0'), {}, "Неизвестный формат версии"},
    {"33 bytes with letters", std::string(33, 'x'), {}, "Неизвестный формат версии"},
    {"two dots in a row", "1..3", {}, "cannot parse integer from empty string"},
    {"trailing dot", "1.2.3.", {}, "cannot parse integer from empty string"},
    {"leading dot", ".1.2", {}, "cannot parse integer from empty string"},
    {"letter", "1.2.3a", {}, "Некорректная версия"},
    {"suffix", "1.2.3-beta", {}, "Некорректная версия"},
    {"sign", "+1.2.3", {}, "Некорректная версия"},
    {"leading space", " 1.2.3", {}, "Некорректная версия"},
    {"line feed", "1.2.3\n", {}, "Некорректная версия"},
    {"pieces judged in order", "1.x.99999999999", {}, "Некорректная версия"},
    {"bad byte beats overflow", "1.2.99999999999x", {}, "Некорректная версия"},
    {"overflow before later bad piece", "1.99999999999.x", {}, "number too large to fit in target type"},
};

TEST(Version, ParsesOrRefusesEachText) {
    for (const auto& c : PARSE_CASES) {
        auto result = number(c.text);
        if (*c.error == '\0') {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
            if (result) {
                EXPECT_EQ(result->parts, c.number.parts) << c.name;
            }
        } else {
            EXPECT_FALSE(result) << c.name;
            // Without an error there is no message to read, so the row ends here with its failure
            // recorded.
            if (result) continue;
            EXPECT_EQ(result.error().text(), c.error) << c.name;
            // The message stands alone; no underlying error may be attached to it.
            EXPECT_EQ(result.error().cause(), nullptr) << c.name;
        }
    }
}

TEST(Version, ComparesAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    // Compared as text, 1.10.0 would come before 1.9.9. The last row needs unsigned parts: as a
    // signed 32-bit number 4294967295 would be -1 and lose to 1.
    const Case cases[] = {
        {"1.2.3", "1.2.3.0", std::strong_ordering::equal},
        {"01.002.3", "1.2.3", std::strong_ordering::equal},
        {"1.10.0", "1.9.9", std::strong_ordering::greater},
        {"1.2.3.1", "1.2.3", std::strong_ordering::greater},
        {"1.9.0", "1.10.0", std::strong_ordering::less},
        {"4294967295.0.0", "1.4294967295.0", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        auto order = compare_versions(c.a, c.b);
        EXPECT_TRUE(order) << c.a << " " << c.b;
        if (order) {
            EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
        }
    }
    // The first text is valid, so the error must come from the second; both sides are parsed
    // before an order is given.
    auto bad = compare_versions("1.2.3", "1.2");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Неизвестный формат версии");
}

} // namespace
} // namespace talvenor
