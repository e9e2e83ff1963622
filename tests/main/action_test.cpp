// The headless front end as a process of its own: it posts the usage events
// of its operation before it ends, but never waits longer than one request
// to the collector may take.

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/front_end.h"
#include "usage/collector.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
};

class ActionProcess : public test::FrontEndTest {
protected:
    fs::path usage_file = root / "org.talvenor.Launcher/usage.json";

    void SetUp() override {
        FrontEndTest::SetUp();
        ASSERT_TRUE(usage::opt_in(usage_file, usage::Switch::on, {}));
    }

    // talvenor-action of the test build, with its events going to `collector`.
    Outcome run(const std::string& op, const test::Collector& collector) {
        std::string command = "TALVENOR_TEST_COLLECTOR='" + collector.url() + "' '" TALVENOR_ACTION_TEST "' " + op +
                              " stable 2>/dev/null";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        Outcome outcome;
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) outcome.out.append(buffer, n);
        int status = ::pclose(pipe);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    std::size_t pending() { return usage::load(usage_file)->pending.size(); }
};

TEST_F(ActionProcess, EndsOnlyAfterItsEventsArePosted) {
    test::Collector collector;
    collector.hold();
    Outcome outcome;
    std::atomic<bool> ended{false};
    std::thread front_end([&] {
        outcome = run("stats_open", collector);
        ended = true;
    });
    bool posted = collector.wait_for(1);
    bool ended_before_the_answer = ended;
    collector.release();
    front_end.join();
    ASSERT_TRUE(posted);
    EXPECT_FALSE(ended_before_the_answer);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "null\n");
    EXPECT_EQ(pending(), 0u) << "the answered event left the queue before the process ended";
}

TEST_F(ActionProcess, ACollectorThatNeverAnswersDelaysTheEndByOneRequestAtMost) {
    test::Collector collector;
    collector.hold();
    // The process ends when the five-second limit of the request, and of
    // the wait for it, runs out.
    Outcome outcome = run("stats_open", collector);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "null\n");
    EXPECT_EQ(collector.received().size(), 1u);
    EXPECT_EQ(pending(), 1u) << "an unanswered event stays for a later run";
}

// An operation that fails right after recording its events used to end the
// process while the sender thread was still setting up libcurl and OpenSSL,
// which crashed in a few runs out of a hundred.
TEST_F(ActionProcess, EndsCleanlyRunAfterRunRightAfterRecording) {
    fs::path channel = root / "org.talvenor.Launcher/games/stable";
    test::write_file(channel / "1.0.0/talvenor.x86_64", "#!/bin/sh\nexit 0\n");
    fs::permissions(channel / "1.0.0/talvenor.x86_64", fs::perms::owner_read);
    test::write_file(channel / "state.json", R"({"current":"1.0.0","previous":null,"newest":"1.0.0"})");
    test::Collector collector;
    for (int i = 0; i < 100; ++i) {
        Outcome outcome = run("play", collector);
        ASSERT_EQ(outcome.status, 1) << "run " << i;
        ASSERT_EQ(outcome.out.rfind("Не удалось запустить игру: ", 0), 0u) << "run " << i << ": " << outcome.out;
    }
    EXPECT_EQ(collector.received().size(), 200u) << "\"play\" and \"play_error\" of every run";
    EXPECT_EQ(pending(), 0u);
}

// What a mistyped command line is told: what is missing or unknown, and the
// usage, with status 2; nothing runs.
TEST(ActionUsage, NamesWhatIsMissingOrUnknown) {
    struct Case {
        const char* name;
        const char* args;
        const char* told;
    };
    const Case cases[] = {
        {"no channel", "stats_off", "talvenor-action: stats_off needs a channel: stable or beta\nusage:"},
        {"unknown operation", "install stable",
         "talvenor-action: unknown operation \"install\"; the operations are local, check, apply, play, verify, "
         "rollback, site, news, privacy, download, launcher_check, launcher_update, stats_on, stats_off, "
         "stats_status, stats_open, folder, pause, move, serve\nusage:"},
        {"no folder", "move", "talvenor-action: move needs the FOLDER to move the game into\n"},
        {"nothing", "", "talvenor-action: no operation given\n"},
        {"one too many", "check stable beta", "talvenor-action: unexpected argument \"beta\"\n"},
        {"serve without sharing", "--lan receive serve", "talvenor-action: serve needs --lan share\n"},
        {"serve of a channel", "--lan share serve stable", "talvenor-action: unexpected argument \"stable\"\n"},
    };
    for (const Case& c : cases) {
        std::string command = std::string("'" TALVENOR_ACTION_TEST "' ") + c.args + " 2>&1";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int status = ::pclose(pipe);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << c.name;
        EXPECT_EQ(out.rfind(c.told, 0), 0u) << c.name << ": " << out;
    }
}

} // namespace
} // namespace talvenor
