/*
 * Runs handoff() on launcher bundles staged in a temporary update directory and checks its result,
 * whether the child ran and what is left of the staged file. The fixture makes the directories and
 * signs bundles with its own key; most of the launchers are short shell scripts whose exit code or
 * signal plays a good or a failing launcher. A fake clock sets how long the child seems to have
 * run, so long runs take no real time. The environment variable that marks a child belongs to the
 * whole process and is cleared before and after a test.
 */
#include "self_update/handoff.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "launcher_files.h"
#include "lib/channel/state.h"
#include "play/inheritance.h"
#include "self_update/stage.h"
#include "support/fixtures.h"

namespace talvenor::self_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServerKey;

// The first reading is the child's start, every later one `elapsed` after it.
Clock fake_clock(std::chrono::seconds elapsed) {
    // Kept behind a shared pointer so that copies of the clock go on counting together. With 19s
    // the first reading is 1000 hours and later ones are 1000 hours and 19 seconds. A clock serves
    // one handoff(): in a second call all readings would be equal and the run would seem to take
    // no time.
    auto readings = std::make_shared<int>(0);
    return [readings, elapsed] {
        std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
        return (*readings)++ == 0 ? start : start + elapsed;
    };
}

class Handoff : public ::testing::Test {
protected:
    void SetUp() override {
        // A marker inherited from the environment would keep handoff() from starting the staged
        // launcher.
        ASSERT_EQ(::unsetenv("TALVENOR_LAUNCHER_CHILD"), 0);
        fs::create_directory(updates);
        fs::create_directory(game);
    }
    void TearDown() override { ::unsetenv("TALVENOR_LAUNCHER_CHILD"); }

    // The key is the one bundle() signs with, so bundles staged by the fixture can pass their
    // checks against this feed.
    Feed feed() {
        auto feed = Feed::create("http://127.0.0.1:9/updates", key.hex());
        if (!feed) throw std::runtime_error(feed.error().text());
        return std::move(*feed);
    }

    // A bundle whose launcher is a shell script that first notes its run.
    std::string bundle(std::string_view version, std::string_view script) {
        // The note is written before the script's own lines, so ran() holds even when the script
        // fails or kills itself.
        std::string program =
            "#!/bin/sh\necho ran >> '" + (data / "runs").string() + "'\n" + std::string(script) + "\n";
        return test::bundle_for(key, version, test::launcher_zip(program));
    }
    void stage(std::string_view version, std::string_view script) {
        test::write_file(updates / "launcher.bundle", bundle(version, script));
    }

    // Stays true once a script has run, so a test that needs a new answer for its next case has to
    // remove the file first.
    bool ran() const { return fs::exists(data / "runs"); }
    bool has_temporary_entries() const {
        for (const auto& entry : fs::directory_iterator(updates))
            if (entry.path().filename().string().starts_with(".tmp")) return true;
        return false;
    }

    ServerKey key;
    test::TempDir data;
    // Members are initialised in the order of their declaration, so data has to stay above the two
    // paths built from it.
    fs::path updates = data / "launcher";
    fs::path game = data / "game dir";
};

TEST_F(Handoff, JudgesTheChildsRun) {
    struct Case {
        const char* name;
        std::string script;
        std::chrono::seconds elapsed;
        bool result;
        bool kept;
    };
    // The window is 20 seconds and its end lies outside: exit 1 after 19 s makes the result false
    // and removes the bundle, after 20 s the result is true and the bundle stays. Exit 0 is a good
    // run at both lengths. In the signal case $$ is the shell's own process number, so the script
    // kills itself.
    const Case cases[] = {
        {"exit 0 after a short run", "exit 0", 2s, true, true},
        {"exit 0 after a long run", "exit 0", 3600s, true, true},
        {"signal within the window", "kill -KILL $$", 5s, false, false},
        {"exit 1 within the window", "exit 1", 19s, false, false},
        {"exit 1 at the window's end", "exit 1", 20s, true, true},
        {"exit 1 after the window", "exit 1", 30s, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the note of the previous case would satisfy ran(). The bundle is staged anew
        // as well, since a quick failure removes it.
        fs::remove(data / "runs");
        stage("0.2.0", c.script);
        std::string before = test::read_file(updates / "launcher.bundle");

        auto result = handoff(feed(), updates, game, fake_clock(c.elapsed));
        EXPECT_TRUE(result) << result.error().text();
        if (result) {
            EXPECT_EQ(*result, c.result);
        }
        EXPECT_TRUE(ran());
        if (c.kept) {
            EXPECT_EQ(test::read_file(updates / "launcher.bundle"), before);
        } else {
            EXPECT_FALSE(fs::exists(updates / "launcher.bundle"));
        }
        EXPECT_FALSE(has_temporary_entries());
    }
}

// A launcher killed while it unpacked or saved its first download leaves no
// staged file behind, only its temporaries; the next start removes them.
TEST_F(Handoff, RemovesWhatAKilledLauncherLeft) {
    struct Case {
        const char* name;
        bool staged;
    };
    const Case cases[] = {{"with a newer launcher staged", true}, {"with nothing staged", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case keeps its bundle after exit 0, so it must go before the case with nothing
        // staged. The leftovers are a directory with a file in it and a plain file, because the
        // clean-up has to handle both.
        fs::remove(updates / "launcher.bundle");
        test::write_file(updates / ".tmpDead00/talvenor-launcher", "the executable of a killed update");
        test::write_file(updates / ".tmpAb12Cd", "part of a bundle");
        if (c.staged) stage("0.2.0", "exit 0");
        auto result = handoff(feed(), updates, game, fake_clock(1s));
        EXPECT_TRUE(result) << result.error().text();
        if (result) {
            EXPECT_EQ(*result, c.staged);
        }
        EXPECT_FALSE(has_temporary_entries());
    }
    // A missing update directory is not an error: there is nothing to clean up or to start.
    fs::remove_all(updates);
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(fs::exists(updates)) << "a start made the update directory";
}

TEST_F(Handoff, TheChildRunsInTheLauncherDirectoryWithTheMarker) {
    ASSERT_EQ(::setenv("SELF_UPDATE_PROBE", "passed on", 1), 0);
    fs::path seen = data / "seen";
    // Prints the marker, the working directory and a variable set by the test, one to a line. The
    // last shows that the child gets the parent's environment along with the marker.
    stage("0.2.0", "printf '%s\\n%s\\n%s\\n' \"$TALVENOR_LAUNCHER_CHILD\" \"$(pwd)\" \"$SELF_UPDATE_PROBE\" > '" +
                       seen.string() + "'");
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ::unsetenv("SELF_UPDATE_PROBE");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(*result);
    EXPECT_EQ(test::read_file(seen), "1\n" + game.string() + "\npassed on\n");
}

TEST_F(Handoff, TheChildInheritsOnlyTheStandardStreamsAndDefaultSignals) {
    // The launcher is a ready-built program here, not a script from bundle(), so it leaves no note
    // for ran(). The file it leaves in the game directory, where the child runs, is the evidence
    // instead.
    test::write_file(updates / "launcher.bundle",
                     test::bundle_for(key, "0.2.0", test::launcher_zip(test::read_file(TALVENOR_SPAWN_PROBE))));
    test::Inheritance inheritance;
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(*result);
    EXPECT_EQ(test::read_file(game / "inherited.txt"), test::Inheritance::clean());
}

TEST_F(Handoff, KeepsABundleReplacedDuringTheRun) {
    std::string replacement = bundle("0.4.0", "exit 0");
    test::write_file(data / "replacement", replacement);
    // The script swaps the bundle and then fails at once, which would otherwise remove the staged
    // file. cp writes into the existing file, so neither the path nor the inode number shows that
    // this is no longer the bundle that ran.
    stage("0.2.0",
          "cp '" + (data / "replacement").string() + "' '" + (updates / "launcher.bundle").string() + "'\nexit 1");
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(*result);
    EXPECT_EQ(test::read_file(updates / "launcher.bundle"), replacement);
    EXPECT_FALSE(has_temporary_entries());
}

TEST_F(Handoff, KeepsTheBundleWhenTheDirectoryIsLockedAtTheCleanUp) {
    stage("0.2.0", "exit 1");
    std::string before = test::read_file(updates / "launcher.bundle");
    // Taken before handoff() and kept to the end of the test, so handoff() must give up the
    // clean-up rather than wait for the lock. Without the lock a quick exit 1 removes the bundle.
    auto held = lock(updates);
    ASSERT_TRUE(held);
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(*result);
    EXPECT_EQ(test::read_file(updates / "launcher.bundle"), before);
}

TEST_F(Handoff, AChildThatCannotStartIsAQuickFailure) {
    // No "#!" line and no executable format: the exec itself fails.
    test::write_file(updates / "launcher.bundle", test::bundle_for(key, "0.2.0",
                                                                   test::launcher_zip(std::string("\x7f"
                                                                                                  "ELF not really",
                                                                                                  15))));
    auto result = handoff(feed(), updates, game, fake_clock(0s));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(*result);
    EXPECT_FALSE(fs::exists(updates / "launcher.bundle"));
    EXPECT_FALSE(has_temporary_entries());
}

TEST_F(Handoff, StartsNothingWithoutANewerStagedLauncher) {
    struct Case {
        const char* name;
        std::optional<std::string> version; // none: no staged file
        bool directory;
        bool link = false; // a link to a newer staged file elsewhere
    };
    const Case cases[] = {
        {"no staged file", std::nullopt, false},
        {"a directory in its place", std::nullopt, true},
        {"a link to a newer staged file", std::nullopt, false, true},
        {"same version", "0.1.2", false},
        {"same version, four groups", "0.1.2.0", false},
        {"older version", "0.1.1", false},
    };
    // Newer and correctly signed, so in the link case being a link is all that keeps it from
    // running.
    test::write_file(data / "elsewhere.bundle", bundle("0.2.0", "exit 0"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case may have left a directory, which remove_all also takes away; for a
        // symbolic link it removes the link and leaves the target.
        fs::remove_all(updates / "launcher.bundle");
        if (c.version) stage(*c.version, "exit 0");
        if (c.directory) fs::create_directory(updates / "launcher.bundle");
        if (c.link) fs::create_symlink(data / "elsewhere.bundle", updates / "launcher.bundle");
        auto result = handoff(feed(), updates, game, fake_clock(1s));
        EXPECT_TRUE(result) << result.error().text();
        if (result) {
            EXPECT_FALSE(*result);
        }
        EXPECT_FALSE(ran());
        if (c.version) {
            EXPECT_TRUE(fs::is_regular_file(updates / "launcher.bundle"));
        }
        EXPECT_FALSE(has_temporary_entries());
    }
}

TEST_F(Handoff, AChildNeverHandsOffAgain) {
    // This bundle is newer and runs in other tests, so the marker alone makes the result false.
    stage("0.2.0", "exit 0");
    ASSERT_EQ(::setenv("TALVENOR_LAUNCHER_CHILD", "", 1), 0);
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(ran());
}

TEST_F(Handoff, AStagedFileThatFailsItsChecksIsAnErrorAndStays) {
    std::string damaged = bundle("0.2.0", "exit 0");
    // Flips one bit of the last byte and keeps the length. Unlike a launcher that fails quickly, a
    // bundle that fails its checks gives an error, is not run and is not removed.
    damaged.back() ^= 1;
    test::write_file(updates / "launcher.bundle", damaged);
    auto result = handoff(feed(), updates, game, fake_clock(1s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Повреждён архив");
    EXPECT_FALSE(ran());
    EXPECT_EQ(test::read_file(updates / "launcher.bundle"), damaged);
}

} // namespace
} // namespace talvenor::self_update
