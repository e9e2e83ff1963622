// The download's rate limit: one budget for all requests together, changed
// while the installation runs. The rule is checked on a clock the test
// moves; the rates it gives on a real link are ./run bench's (bench/limit).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/token_bucket.h"
#include "lib/catalogue/feed.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::uint64_t KiB = 1 << 10;
constexpr std::uint64_t MiB = 1 << 20;

// A bucket on a clock that moves only when told, and a spender that sends a
// piece whenever the bucket is open and otherwise waits as long as the
// bucket says, the way the transfers do.
class Spender {
public:
    std::chrono::steady_clock::time_point now{};
    TokenBucket bucket{[this] { return now; }};
    std::uint64_t spent = 0;

    // Spends for `seconds` of the clock; returns the bytes spent in them.
    std::uint64_t run(std::chrono::duration<double> seconds, std::uint64_t piece) {
        auto end = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
        std::uint64_t before = spent;
        while (now < end) {
            bucket.refill();
            if (bucket.open()) {
                bucket.spend(piece);
                spent += piece;
            } else {
                now = std::min(end, now + bucket.until_open());
            }
        }
        return spent - before;
    }
};

TEST(TokenBucket, HoldsTheRateWhateverThePieces) {
    struct Case {
        const char* name;
        std::uint64_t rate;
        std::uint64_t piece;
    };
    const Case cases[] = {
        {"pieces far below the burst", 2 * MiB, 16 * KiB},
        {"curl's buffer", 8 * MiB, 128 * KiB},
        {"pieces above the burst, paid back as debt", 100 * KiB, 128 * KiB},
        {"a fast limit", 200 * MiB, 1 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spender s;
        s.bucket.set_rate(c.rate);
        std::uint64_t spent = s.run(10s, c.piece);
        // Ten seconds' worth, give or take the burst and the piece in debt.
        double expected = 10.0 * static_cast<double>(c.rate);
        double slack = s.bucket.burst() + static_cast<double>(c.piece);
        EXPECT_GE(static_cast<double>(spent), expected - slack);
        EXPECT_LE(static_cast<double>(spent), expected + slack);
    }
}

TEST(TokenBucket, SavesNoMoreThanItsBurstAndFollowsAChangeAtOnce) {
    Spender s;
    s.bucket.set_rate(1 * MiB);
    s.run(1s, 64 * KiB);
    // A long idle moment earns only the burst, a tenth of a second's worth.
    s.now += 30s;
    s.bucket.refill();
    std::uint64_t burst = 0;
    while (s.bucket.open()) {
        s.bucket.spend(16 * KiB);
        burst += 16 * KiB;
    }
    EXPECT_LE(burst, MiB / 10 + 16 * KiB);

    // A raised limit holds from the next second on; so does a lowered one,
    // with what was saved for the higher rate dropped.
    s.bucket.set_rate(8 * MiB);
    EXPECT_NEAR(static_cast<double>(s.run(1s, 64 * KiB)), 8.0 * MiB, 1.0 * MiB);
    s.bucket.set_rate(1 * MiB);
    EXPECT_NEAR(static_cast<double>(s.run(1s, 64 * KiB)), 1.0 * MiB, 0.2 * MiB);

    // No limit: always open, nothing counted.
    s.bucket.set_rate(0);
    s.bucket.spend(1 << 30);
    EXPECT_TRUE(s.bucket.open());
    EXPECT_EQ(s.bucket.until_open(), 0ms);
}

// The limit on a real nginx: requests paused and resumed by the budget
// still land every block where it belongs.
TEST(LimitTest, ALimitedInstallIsWhole) {
    test::TempDir root;
    fs::path game = root / "game";
    test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
    test::write_file(game / "data/world.pak", test::seeded_text(20 * MiB, 91));
    Release release =
        test::make_release(game, root / "server", {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
            .release;
    test::Nginx nginx(root / "server");
    auto feed = Feed::create(nginx.url(), test::test_key_hex());
    ASSERT_TRUE(feed);
    // Far below loopback's rate, so the budget pauses requests all along.
    const std::atomic<std::uint64_t> limit{64 * MiB};
    InstallOptions options;
    options.limit = &limit;
    auto done = install(
        root / "games", std::nullopt, *feed, PackedRelease::pack(Release(release)),
        [](const Progress&) -> Result<void> { return {}; }, options);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->downloaded, done->total);
    EXPECT_TRUE(verify(root / "games/1.0.0", release));
}

} // namespace
} // namespace talvenor
