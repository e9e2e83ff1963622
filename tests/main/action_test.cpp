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

} // namespace
} // namespace talvenor
