/*
 * Checks how byte counts are shown to the user and when a write is refused for lack of space. The
 * formatting test is pure arithmetic. The other mounts a small tmpfs of known size, so free space
 * can be compared exactly, and it is skipped where such a mount cannot be made.
 */
#include "lib/install/space.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/scratch_mount.h"

namespace talvenor {
namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
constexpr std::uint64_t GIB = MIB << 10;

TEST(SizeText, OneDecimalInTheUnitThatFits) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        const char* text;
    };
    // Rounding comes before the choice of unit: 10 KiB under a gibibyte is 1023.99 MiB, which
    // would print as 1024.0, so it moves up to 1.0 of the next unit. 300 KiB is 0.29 MiB and
    // prints as 0.3.
    const Case cases[] = {
        {"nothing", 0, "0.0 МиБ"},
        {"below a mebibyte", 300 << 10, "0.3 МиБ"},
        {"mebibytes", 1536 * 1024, "1.5 МиБ"},
        {"just below a gibibyte", 1023 * MIB + 900 * 1024, "1023.9 МиБ"},
        {"rounds up to a gibibyte", GIB - 10 * 1024, "1.0 ГиБ"},
        {"gibibytes", GIB * 32 / 10, "3.2 ГиБ"},
        {"a large disk", GIB * 1205 / 10, "120.5 ГиБ"},
        {"tebibytes", GIB * 1024 * 2, "2.0 ТиБ"},
        {"no unit beyond", GIB * 1024 * 5000, "5000.0 ТиБ"},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.name;
}

class FreeSpace : public ::testing::Test {
protected:
    test::TempDir root;
    void SetUp() override {
        if (auto reason = test::ScratchMount::unavailable()) GTEST_SKIP() << "no small tmpfs: " << *reason;
    }
};

TEST_F(FreeSpace, RefusesWhatDoesNotFitWithItsMargin) {
    test::ScratchMount disk(root / "disk", 32 * MIB);
    ASSERT_EQ(*free_space(disk.path()), 32 * MIB);
    // A directory still to be made is measured where it would be made.
    EXPECT_EQ(*free_space(disk.path() / "games/stable"), 32 * MIB);

    std::uint64_t fits = 0; // the largest write that fits with its margin
    // Tries steps of 32 MiB, 16 MiB and so on down to 1 byte, keeping each that still fits. This
    // finds the exact limit as long as size plus margin never shrinks when the size grows.
    for (std::uint64_t step = 32 * MIB; step > 0; step /= 2)
        if (fits + step + space_margin(fits + step) <= 32 * MIB) fits += step;
    EXPECT_TRUE(check_free_space(disk.path(), fits));
    EXPECT_FALSE(check_free_space(disk.path() / "games", fits + 1));

    test::write_file(disk.path() / "filler", std::string(20 * MIB, 'x'));
    // 3 MiB alone would fit in the 12 MiB left; the 16 MiB margin raises the need to 19 MiB.
    auto refused = check_free_space(disk.path(), 3 * MIB);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Недостаточно места: нужно 19.0 МиБ, свободно 12.0 МиБ");
}

} // namespace
} // namespace talvenor
