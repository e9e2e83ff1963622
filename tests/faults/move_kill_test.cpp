// A move of the game to another file system killed with SIGKILL at seeded
// points: at each report of its progress (every block copied, the switch,
// the removal of each old channel directory) and at random moments. Right
// after each kill the folder that the record names holds a playable game,
// and the next call settles the move: finished or undone, the game is whole
// at one place and nothing of it is left at the other.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/spawn.h"
#include "lib/channel/games_folder.h"
#include "lib/channel/move.h"
#include "support/fixtures.h"
#include "support/installed.h"
#include "support/scratch_mount.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// What the child of a killed move is told: where the game and the target
// are, and at which report it kills itself.
constexpr const char* CHILD_DATA = "TALVENOR_MOVE_KILL_DATA";
constexpr const char* CHILD_TARGET = "TALVENOR_MOVE_KILL_TARGET";
constexpr const char* CHILD_KILL_AT = "TALVENOR_MOVE_KILL_AT";

// The child's side of MoveKillTest; without its parent it has nothing to do.
TEST(MoveKillChild, DISABLED_Moves) {
    const char* data = std::getenv(CHILD_DATA);
    const char* target = std::getenv(CHILD_TARGET);
    const char* kill_at = std::getenv(CHILD_KILL_AT);
    if (!data || !target || !kill_at) GTEST_SKIP() << "run by MoveKillTest only";
    int seen = 0;
    int at = std::atoi(kill_at);
    auto moved = move_games(data, target, [&](const Progress&) -> Result<void> {
        if (++seen == at) ::kill(::getpid(), SIGKILL);
        return {};
    });
    ::_exit(moved ? 0 : 1);
}

class MoveKillTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path data = root / "data";
    fs::path games = data / "games";
    fs::path target;
    std::optional<test::ScratchMount> disk;

    void SetUp() override {
        if (auto reason = test::ScratchMount::unavailable()) GTEST_SKIP() << "no second file system: " << *reason;
        disk.emplace(root / "disk", std::uint64_t{64} << 20);
        target = disk->path() / "games";
    }

    // The game in the default folder and an empty target, as before a move.
    void start_over() {
        fs::remove_all(data);
        for (const auto& entry : fs::directory_iterator(disk->path())) fs::remove_all(entry.path());
        fs::create_directories(target);
        test::install_fixture(games / "stable", "stable", "1.1.0", "1.0.0", 1, std::size_t{2} << 20);
        test::install_fixture(games / "beta", "beta", "1.2.0", std::nullopt, 5, std::size_t{2} << 20);
    }

    // Moves in a child process that kills itself at its `kill_at`-th report
    // (0: never) or is killed by this process after `delay`. The child is
    // this test program started afresh to run only MoveKillChild: a fork
    // alone would copy the worker pool's locks and condition variables
    // without its threads, and the child's move could wait for them forever.
    void move_killed(int kill_at, std::chrono::microseconds delay) {
        Command command{fs::read_symlink("/proc/self/exe"),
                        fs::current_path(),
                        {{"GTEST_FILTER", "MoveKillChild.DISABLED_Moves"},
                         {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"},
                         {CHILD_DATA, data.string()},
                         {CHILD_TARGET, target.string()},
                         {CHILD_KILL_AT, std::to_string(kill_at)}}};
        auto child = spawn(command);
        ASSERT_TRUE(child) << child.error().text();
        if (delay.count() > 0) {
            std::this_thread::sleep_for(delay);
            ::kill(child->pid(), SIGKILL);
        }
        auto status = child->wait();
        ASSERT_TRUE(status) << status.error().text();
        ASSERT_TRUE(status->signal() || status->succeeded()) << status->raw();
    }

    // Where the game is whole; the other place holds nothing of it.
    fs::path expect_one_place(const std::string& when) {
        SCOPED_TRACE(when);
        auto record = read_games_folder(data);
        EXPECT_TRUE(record) << record.error().text();
        fs::path place = record ? record->path : games;
        fs::path other = place == games ? target : games;
        EXPECT_TRUE(place == games || place == target) << place;
        for (const char* channel : CHANNELS) {
            EXPECT_EQ(test::check_installed(place / channel), "") << channel;
            EXPECT_FALSE(fs::exists(other / channel)) << other / channel;
        }
        EXPECT_FALSE(fs::exists(other / GAMES_MARK));
        EXPECT_FALSE(fs::exists(data / MOVE_JOURNAL));
        return place;
    }
};

TEST_F(MoveKillTest, EveryKillLeavesAPlayableGameAndTheNextCallSettlesIt) {
    // One whole move gives the number of reports and the time it takes.
    start_over();
    int reports = 0;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(move_games(data, target, [&](const Progress&) -> Result<void> {
        ++reports;
        return {};
    }));
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    expect_one_place("after a whole move");

    struct Kill {
        int at;
        std::chrono::microseconds delay;
    };
    std::vector<Kill> kills;
    // The first report, the last three (the switch and the removal of each
    // old channel directory), and a seeded sample of the copying between.
    for (int at : {1, reports - 2, reports - 1, reports}) kills.push_back({at, {}});
    std::mt19937_64 random(17);
    for (int i = 0; i < 10; ++i) kills.push_back({std::uniform_int_distribution<int>(2, reports - 3)(random), {}});
    for (int i = 0; i < 6; ++i)
        kills.push_back({0, std::chrono::microseconds(std::uniform_int_distribution<long>(1, took.count())(random))});

    int finished = 0, undone = 0;
    for (const Kill& kill : kills) {
        std::string when = kill.at ? "killed at report " + std::to_string(kill.at) + " of " + std::to_string(reports)
                                   : "killed after " + std::to_string(kill.delay.count()) + " µs";
        start_over();
        move_killed(kill.at, kill.delay);
        auto record = read_games_folder(data);
        EXPECT_TRUE(record) << when;
        if (!record) continue;
        for (const char* channel : CHANNELS)
            EXPECT_EQ(test::check_installed(record->path / channel), "") << when << ", before the next call";

        auto resumed = resume_move(data);
        EXPECT_TRUE(resumed) << when;
        if (!resumed) continue;
        (expect_one_place(when) == target ? finished : undone)++;
    }
    EXPECT_GT(finished, 0);
    EXPECT_GT(undone, 0);
}

} // namespace
} // namespace talvenor
