// Two front ends on one channel at once: the one that comes second gets
// "Лаунчер уже занят" at once, whichever operation it asks for, and the
// first one's work is not damaged. The second front end is this process on
// another thread (the window's own worker pool) or another process
// (talvenor-action, a second launcher).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/catalogue/release.h"
#include "lib/channel/state.h"
#include "lib/install/verify.h"
#include "main/work.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/nginx.h"
#include "support/publishing.h"
#include "support/waiting.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

const std::string BUSY = "error: Лаунчер уже занят: Resource temporarily unavailable";

// A gate a front end waits at until the test opens it.
struct Gate {
    test::Flag arrived;
    test::Flag opened;
    void arrive_and_wait() {
        arrived.raise();
        opened.wait();
    }
};

class TwoFrontEnds : public test::ServedFrontEndTest {
protected:
    fs::path games = root / "org.talvenor.Launcher/games";
    publish::SecretKey key = test::test_key();
    Host quiet = quiet_host();

    // The game says it runs through `running`, then waits until the test
    // lets it end through `go` (or the test is gone).
    test::Fifo running{root / "running"};
    test::Fifo go{root / "go"};
    Release publish(const std::string& version, const std::string& channel = "stable") {
        fs::path game = root / ("game-" + channel + "-" + version);
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\necho > '" + running.path().string() +
                                                       "'\nread -r _ < '" + go.path().string() + "'\n");
        test::write_file(game / "data/world.pak", test::seeded_text(3 << 20, std::hash<std::string>{}(version)));
        return test::make_release(game, server, {version, channel, "linux", "Выпуск", "Заметки"}, key).release;
    }

    std::string reply(std::string_view op, const Host& host, std::string_view channel = "stable") {
        auto r = work(op, channel, host, settings);
        return r ? *r : "error: " + r.error().text();
    }

    // talvenor-action of the main build, a second process on the same data
    // directory; its build has no release server, which verify, rollback
    // and play do not need.
    std::string other_process(const std::string& op) {
        std::string command =
            "XDG_DATA_HOME='" + root.path().string() + "' '" TALVENOR_ACTION "' " + op + " stable 2>/dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int status = ::pclose(pipe);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "error: ") + out;
    }

    void expect_intact(const std::string& version) {
        State state = *State::load(games / "stable");
        ASSERT_EQ(state.current, version);
        Release record = *Release::read(test::read_file(games / "stable" / (version + ".json")));
        EXPECT_TRUE(verify(games / "stable" / version, record));
    }
};

TEST_F(TwoFrontEnds, ASecondOneIsRefusedWhileAnUpdateRunsAndTheUpdateEndsWhole) {
    publish("1.0.0");
    ASSERT_EQ(reply("apply", quiet).rfind("{", 0), 0u);
    publish("1.1.0");

    // The first front end stops at its first progress event, when the
    // installer holds the lock.
    Gate gate;
    std::atomic<bool> held{false};
    Host first{[&](std::string_view, std::string) {
                   if (!held.exchange(true)) gate.arrive_and_wait();
               },
               quiet.open_url};
    std::string first_reply;
    std::thread running([&] { first_reply = reply("apply", first); });
    if (!gate.arrived.wait()) {
        running.join();
        FAIL() << first_reply;
    }

    for (const char* op : {"apply", "verify", "rollback", "play"}) {
        SCOPED_TRACE(op);
        EXPECT_EQ(reply(op, quiet), BUSY);
    }
    for (const char* op : {"verify", "rollback", "play"}) {
        SCOPED_TRACE(std::string("process ") + op);
        EXPECT_EQ(other_process(op), BUSY);
    }
    EXPECT_EQ(reply("local", quiet).find("error"), std::string::npos) << "lock-free operations go on";
    EXPECT_EQ(reply("apply", quiet, "beta").rfind("error: HTTP status 404", 0), 0u) << "beta is not held";

    gate.opened.raise();
    running.join();
    auto done = nlohmann::json::parse(first_reply);
    EXPECT_EQ(done["version"], "1.1.0");
    EXPECT_GE(done["downloaded"].get<std::uint64_t>(), std::uint64_t{3} << 20) << "the new world was fetched";
    expect_intact("1.1.0");
    EXPECT_EQ(State::load(games / "stable")->previous, "1.0.0");
}

TEST_F(TwoFrontEnds, AGameRunHoldsTheChannelAndAnotherChannelInstallsMeanwhile) {
    publish("1.0.0");
    ASSERT_EQ(reply("apply", quiet).rfind("{", 0), 0u);
    publish("2.0.0", "beta");

    std::string played;
    std::thread game([&] { played = reply("play", quiet); });
    // The game holds the lock from before it starts until it ends. Asking
    // for the lock to see whether play has it could take it from play.
    EXPECT_TRUE(running.wait()) << "the game never started";
    EXPECT_EQ(reply("verify", quiet), BUSY);

    EXPECT_EQ(reply("apply", quiet), BUSY);
    EXPECT_EQ(reply("play", quiet), BUSY);
    EXPECT_EQ(other_process("play"), BUSY);
    EXPECT_EQ(other_process("rollback"), BUSY);
    auto beta = reply("apply", quiet, "beta");
    EXPECT_EQ(beta.rfind("{", 0), 0u) << beta;

    go.send();
    game.join();
    EXPECT_EQ(played.rfind("{", 0), 0u) << played;
    expect_intact("1.0.0");
    EXPECT_EQ(other_process("verify").rfind("{", 0), 0u) << "free again once the game has ended";
}

} // namespace
} // namespace talvenor
