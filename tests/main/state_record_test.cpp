// What is installed on a channel and the record the page gets of it.

#include "main/state_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "lib/channel/state.h"
#include "support/fixtures.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// Each test gets its own empty `games` and `beside`. The tests pass only `games` to snapshot(), so
// `beside` can be found only through the working directory that SetUp changes.
class SnapshotTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path games = root / "games";
    fs::path beside = root / "beside"; // stands for the launcher's own directory
    void SetUp() override {
        fs::create_directories(beside);
        ASSERT_EQ(::setenv("TALVENOR_LAUNCHER_CHILD", "1", 1), 0);
        cwd_ = fs::current_path();
        fs::current_path(beside);
    }
    // The working directory and the environment belong to the whole process, so changes left here
    // would leak into later tests.
    void TearDown() override {
        fs::current_path(cwd_);
        ::unsetenv("TALVENOR_LAUNCHER_CHILD");
    }
    fs::path cwd_;
};

// Each row lays out files, then checks both the exact JSON of the record and whether the snapshot
// names a game directory, which it must do just when the game is playable.
TEST_F(SnapshotTest, DecisionTable) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* channel;
        const char* json;
        bool playable;
    };
    // Commits a state whose current directory is `name`, with no previous one. Without `with_game`
    // the directory exists but holds no executable, which must read as managed yet not installed.
    auto managed = [&](const char* name, bool with_game) {
        fs::create_directories(games / "stable" / name);
        ASSERT_TRUE((State{name, std::nullopt, "1.4.2"}.commit(games / "stable")));
        if (with_game) test::write_file(games / "stable" / name / "talvenor.x86_64", "x");
    };
    // The record is compared as text, so key order counts. A repair directory such as
    // "1.4.2-repair-Ab12cd" is reported as plain "1.4.2", and a game beside the launcher counts
    // for stable but not for beta.
    const Case cases[] = {
        {"nothing", [] {}, "stable",
         R"({"installed":false,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":null})",
         false},
        {"managed", [&] { managed("1.4.2-repair-Ab12cd", true); }, "stable",
         R"({"installed":true,"launcher":"0.1.2","managed":true,"platform":"linux","previous":false,"server":false,"version":"1.4.2"})",
         true},
        {"managed, executable missing", [&] { managed("1.4.2", false); }, "stable",
         R"({"installed":false,"launcher":"0.1.2","managed":true,"platform":"linux","previous":false,"server":false,"version":null})",
         false},
        {"beside, stable",
         [&] {
             test::write_file(beside / "talvenor.x86_64", "x");
             // The blank and the newline around the number must be trimmed away.
             test::write_file(beside / "talvenor.version", " 2.0.1\n");
         },
         "stable",
         R"({"installed":true,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":"2.0.1"})",
         true},
        {"beside, bad version file",
         [&] {
             test::write_file(beside / "talvenor.x86_64", "x");
             // "v2" is not accepted as a version, so the version is null, but the game still
             // counts as installed and playable.
             test::write_file(beside / "talvenor.version", "v2");
         },
         "stable",
         R"({"installed":true,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":null})",
         true},
        {"beside, beta", [&] { test::write_file(beside / "talvenor.x86_64", "x"); }, "beta",
         R"({"installed":false,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":null})",
         false},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so what the row before left is removed first; removing a
        // file that is absent is no error.
        fs::remove_all(games);
        fs::remove(beside / "talvenor.x86_64");
        fs::remove(beside / "talvenor.version");
        c.setup();
        auto snap = snapshot(games, c.channel);
        EXPECT_TRUE(snap) << c.name << ": " << snap.error().text();
        // Skips the checks that would read a missing snapshot, and lets the remaining rows run.
        if (!snap) continue;
        EXPECT_EQ(state_record(*snap, false).dump(), c.json) << c.name;
        EXPECT_EQ(snap->game_dir.has_value(), c.playable) << c.name;
    }
}

} // namespace
} // namespace talvenor
