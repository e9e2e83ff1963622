/*
 * Checks how `run` starts a game and how its result is read, with shell scripts or the probe
 * program in place of the game. A result holds either a spawn error or an exit status, along with
 * the elapsed time, and `failure_label` reduces it to one word. Real child processes show the
 * working directory, the arguments and what is inherited. Hand-made wait statuses and an injected
 * clock cover outcomes that would otherwise depend on the machine or take long to produce.
 */
#include "play/play.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "play/inheritance.h"
#include "support/fixtures.h"

namespace talvenor::play {
namespace {

namespace fs = std::filesystem;

// The game gets a subdirectory of its own, so a test can tell whether it ran there or in the
// temporary directory above.
fs::path script(const test::TempDir& dir, const std::string& body, fs::perms perms = fs::perms::owner_all) {
    fs::path path = dir / "game/talvenor.x86_64";
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, perms);
    return path;
}

TEST(Play, RunsRealProcessesAndLabelsHowTheyEnded) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        const char* label;
    };
    // `$$` is the shell's own process id, so the script itself dies of the signal. `ulimit -c 0`
    // keeps the SIGBUS row independent of the machine's core dump settings.
    const Case cases[] = {
        {"exit 0", "exit 0", true, ""},
        {"exit 1", "exit 1", false, "nonzero"},
        {"SIGSEGV", "kill -SEGV $$", false, "crash"},
        {"SIGKILL", "kill -KILL $$", false, "signal"},
        {"SIGBUS without core", "ulimit -c 0; kill -BUS $$", false, "signal"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        RunResult result = run(script(dir, c.body));
        EXPECT_EQ(result.succeeded(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(failure_label(result), c.label) << c.name;
        }
    }
}

TEST(Play, StartsInItsOwnDirectoryWithoutArguments) {
    test::TempDir dir;
    // The script succeeds only with zero arguments, and `where` is a relative path, so the file
    // lands in the directory the game was started in.
    RunResult result = run(script(dir, "[ \"$#\" = 0 ] && pwd > where"));
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(test::read_file(dir / "game/where"), (dir / "game").string() + "\n");
}

TEST(Play, TheGameInheritsOnlyTheStandardStreamsAndDefaultSignals) {
    test::TempDir dir;
    fs::create_directories(dir / "game");
    fs::copy_file(TALVENOR_SPAWN_PROBE, dir / "game/talvenor.x86_64");
    // Has to exist before `run` and outlive it, or there would be nothing unwanted to inherit.
    test::Inheritance inheritance;
    RunResult result = run(dir / "game/talvenor.x86_64");
    ASSERT_TRUE(result.succeeded()) << (result.spawn_error ? result.spawn_error->text() : "exit status");
    EXPECT_EQ(test::read_file(dir / "game/inherited.txt"), test::Inheritance::clean());
}

TEST(Play, AFileThatCannotBeExecutedIsASpawnFailure) {
    test::TempDir dir;
    RunResult result = run(script(dir, "exit 0", fs::perms::owner_read | fs::perms::owner_write));
    ASSERT_TRUE(result.spawn_error);
    EXPECT_EQ(result.spawn_error->text(), "Permission denied");
    EXPECT_EQ(failure_label(result), "spawn");
}

TEST(Play, CoreFlagDecidesForSigbus) {
    struct Case {
        const char* name;
        int status;
        const char* label;
    };
    // Raw Linux wait statuses: the low seven bits hold the signal, 0x80 marks a core dump and the
    // next byte holds the exit code, so `3 << 8` is exit 3. SIGILL and SIGFPE count as crashes
    // without the core flag, while SIGBUS needs it.
    const Case cases[] = {
        {"SIGBUS with core", SIGBUS | 0x80, "crash"},
        {"SIGBUS", SIGBUS, "signal"},
        {"signal 10 with core", 10 | 0x80, "crash"},
        {"SIGILL", SIGILL, "crash"},
        {"SIGABRT with core", SIGABRT | 0x80, "crash"},
        {"SIGFPE", SIGFPE, "crash"},
        {"SIGTERM", SIGTERM, "signal"},
        {"stopped", 0x7f | (SIGSTOP << 8), "nonzero"},
        {"exit 3", 3 << 8, "nonzero"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_label(RunResult{std::nullopt, ExitStatus(c.status), {}}), c.label) << c.name;
}

TEST(Play, ElapsedTimeComesFromTheInjectedClock) {
    test::TempDir dir;
    auto t = std::chrono::steady_clock::time_point{};
    int calls = 0;
    // The first reading is 0 and later ones are 19900 ms; the fraction is dropped, not rounded up
    // to 20.
    auto clock = [&] { return t + std::chrono::milliseconds(calls++ == 0 ? 0 : 19900); };
    RunResult result = run(script(dir, "exit 1"), clock);
    EXPECT_EQ(result.elapsed_seconds(), 19) << "19.9 s counts as 19";
}

} // namespace
} // namespace talvenor::play
