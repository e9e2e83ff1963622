#include "lib/install/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace talvenor {
namespace {

using namespace std::chrono_literals;

// The first report blocks until the test lets it go. Meanwhile another
// thread's change must go through at once, and the reporter, still one
// thread at a time, must end on the newest record.
TEST(ProgressBoard, ASlowReporterHoldsUpOnlyTheThreadThatReports) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::uint64_t> seen;
    std::atomic<int> inside = 0, most_inside = 0;
    Reporter report = [&](const Progress& p) -> Result<void> {
        int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        seen.push_back(p.done);
        if (seen.size() == 1) {
            entered.set_value();
            released.wait();
        }
        --inside;
        return {};
    };
    ProgressBoard board(Progress{.phase = "Загружаем", .total = 10}, report);

    std::thread first([&] { ASSERT_TRUE(board.update([](Progress& p) { p.done = 1; })); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return board.update([](Progress& p) { p.done = 2; }); });
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "a change waited for another thread's report";
    EXPECT_TRUE(second.get());
    release.set_value();
    first.join();

    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(most_inside.load(), 1);
}

TEST(ProgressBoard, TheReportersErrorStopsEveryThread) {
    int calls = 0;
    Reporter report = [&](const Progress&) -> Result<void> {
        if (++calls == 2) return Error("Пауза");
        return {};
    };
    ProgressBoard board(Progress{}, report);
    EXPECT_TRUE(board.report());
    auto paused = board.report();
    ASSERT_FALSE(paused);
    std::thread other([&] {
        auto next = board.update([](Progress& p) { p.done = 5; });
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().text(), "Пауза");
    });
    other.join();
    EXPECT_EQ(calls, 2) << "nothing is reported after the failure";
    // A block that another thread wrote meanwhile is on disk, and counts.
    EXPECT_EQ(board.snapshot().done, 5u);
}

// The downloads wait on sockets and a preparing thread on room in a queue;
// both learn of a failure through this call. It comes once, for the first
// failure however it came, and outside the board's lock: the waker may look
// at the board.
TEST(ProgressBoard, TheFirstFailureWakesOnceOutsideTheLock) {
    struct Case {
        const char* name;
        std::function<void(ProgressBoard&)> fail;
    };
    const Case cases[] = {
        {"fail", [](ProgressBoard& b) { b.fail(Error("Повреждён блок загрузки")); }},
        {"reporter", [](ProgressBoard& b) { (void)b.report(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reporter report = [](const Progress&) -> Result<void> { return Error("Пауза"); };
        ProgressBoard board(Progress{}, report);
        std::atomic<int> woken = 0;
        board.on_failure([&] {
            EXPECT_TRUE(board.failed());
            ++woken;
        });
        auto failed = std::async(std::launch::async, [&] {
            c.fail(board);
            board.fail(Error("later"));
        });
        ASSERT_EQ(failed.wait_for(30s), std::future_status::ready) << "the waker ran under the board's lock";
        EXPECT_EQ(woken.load(), 1);
    }
}

// Whoever set the waker may go once it has cleared it, so clearing waits
// for a call under way.
TEST(ProgressBoard, ClearingTheWakerWaitsForItsCall) {
    Reporter report = [](const Progress&) -> Result<void> { return {}; };
    ProgressBoard board(Progress{}, report);
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> returned = false;
    board.on_failure([&] {
        entered.set_value();
        released.wait();
        returned = true;
    });
    std::thread failing([&] { board.fail(Error("Пауза")); });
    entered.get_future().wait();
    auto cleared = std::async(std::launch::async, [&] {
        board.on_failure({});
        return returned.load();
    });
    EXPECT_EQ(cleared.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(cleared.get()) << "the waker was cleared while it ran";
    failing.join();
}

} // namespace
} // namespace talvenor
