// The download's rate limit: one budget for all requests together, changed
// while the installation runs. Rates are measured on a real nginx on
// 127.0.0.1, which sends far faster than any limit here.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lib/feed.h"
#include "lib/install.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1 << 20;

class LimitTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path server = root / "server";
    Release release;
    std::optional<test::Nginx> nginx;

    void SetUp() override {
        fs::path game = root / "game";
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(20 * MiB, 91));
        release = test::make_release(game, server, {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
                      .release;
        nginx.emplace(server);
    }

    // Installs into a channel of its own; `each` sees every report with the
    // time it came.
    Progress run(const std::string& name, std::size_t requests, const std::atomic<std::uint64_t>& limit,
                 const std::function<void(const Progress&, Clock::time_point)>& each = {}) {
        auto feed = Feed::create(nginx->url(), test::test_key_hex());
        EXPECT_TRUE(feed);
        InstallOptions options;
        options.requests = requests;
        options.limit = &limit;
        auto done = install(
            root / name, std::nullopt, *feed, release,
            [&](const Progress& p) -> Result<void> {
                if (each) each(p, Clock::now());
                return {};
            },
            options);
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : Progress{};
    }
};

TEST_F(LimitTest, HoldsAllRequestsTogetherToTheLimit) {
    const std::atomic<std::uint64_t> limit{2 * MiB};
    for (std::size_t requests : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(requests);
        auto started = Clock::now();
        Progress done = run("games-" + std::to_string(requests), requests, limit);
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_EQ(done.downloaded, done.total);
        // 20 MiB at 2 MiB/s: ten seconds, whether one request or eight share it.
        EXPECT_GT(seconds, 9.0);
        EXPECT_LT(seconds, 11.0);
        std::printf("[ figures  ] %zu requests, 20 MiB at 2 MiB/s: %.2f s\n", requests, seconds);
    }
}

TEST_F(LimitTest, AChangeWhileDownloadingTakesEffectWithinASecond) {
    std::atomic<std::uint64_t> limit{1 * MiB};
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> samples;
    Clock::time_point raised{};
    run("games", 8, limit, [&](const Progress& p, Clock::time_point at) {
        std::lock_guard guard(mutex);
        samples.emplace_back(at, p.downloaded);
        if (raised == Clock::time_point{} && p.downloaded >= 2 * MiB) {
            limit = 8 * MiB;
            raised = at;
        }
    });
    ASSERT_NE(raised, Clock::time_point{});
    // The rate over the second that starts one second after the change.
    auto bytes_at = [&](Clock::time_point t) {
        std::uint64_t last = 0;
        for (auto [at, downloaded] : samples)
            if (at <= t) last = downloaded;
        return last;
    };
    auto from = raised + std::chrono::seconds(1);
    double rate = static_cast<double>(bytes_at(from + std::chrono::seconds(1)) - bytes_at(from)) / MiB;
    double before = static_cast<double>(bytes_at(raised)) /
                    std::chrono::duration<double>(raised - samples.front().first).count() / MiB;
    std::printf("[ figures  ] 1 MiB/s limit: %.2f MiB/s before the change; 8 MiB/s a second after it: %.2f MiB/s\n",
                before, rate);
    // Progress comes a block (up to 1 MiB) at a time, so a one-second
    // window reads up to a block more or less than what arrived in it.
    EXPECT_LT(before, 1.3);
    EXPECT_GT(rate, 6.0);
    EXPECT_LT(rate, 10.5);
}

} // namespace
} // namespace talvenor
