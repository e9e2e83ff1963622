/*
 * Feeds the reporter progress under a hand-set clock and records which events get through, to
 * check the throttling, the final event and the pause.
 */
#include "main/apply_reporter.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenor {
namespace {

TEST(ApplyReporter, SendsFirstAtOnceThenEvery120MsAndAlwaysTheEnd) {
    using namespace std::chrono;
    steady_clock::time_point now{};
    std::vector<std::uint64_t> sent;
    std::atomic<bool> paused{false};
    ApplyReporter reporter(
        [&](const Progress& p) -> Result<void> {
            sent.push_back(p.done);
            return {};
        },
        paused, [&] { return now; });
    auto at = [&](int ms, std::uint64_t done) {
        now = steady_clock::time_point{} + milliseconds(ms);
        return reporter(Progress{"Загружаем", done, 100, 0, 0});
    };
    ASSERT_TRUE(at(0, 1));
    ASSERT_TRUE(at(120, 2));
    ASSERT_TRUE(at(121, 3));
    ASSERT_TRUE(at(150, 100));
    // The event at 120 ms is dropped and the one at 121 passes, so the gap must exceed 120. Done
    // 100 of 100 passes only 29 ms later because it is the end.
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{1, 3, 100}));
    paused = true;
    EXPECT_EQ(at(1000, 50).error().text(), "На паузе. Загрузка продолжится с сохранённого блока.");
}

} // namespace
} // namespace talvenor
