// Operations on worker threads, as the shell runs them: "pause" from another
// thread while "apply" downloads, and a second operation on a channel whose
// lock an operation holds. Under ThreadSanitizer these are the races that
// matter; elsewhere they check the outcome.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/install/install.h"
#include "main/apply_reporter.h"
#include "main/work.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/nginx.h"
#include "support/publishing.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class ThreadsTest : public test::ServedFrontEndTest {
protected:
    Host host = quiet_host();

    void publish(const std::string& version, const std::string& channel) {
        fs::path game = root / ("game-" + channel);
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(600000, 5) + version);
        test::make_release(game, server, {version, channel, "linux", "Выпуск", "Заметки"}, test::test_key());
    }
    std::string reply(std::string_view op, std::string_view channel = "stable") {
        auto r = work(op, channel, host, settings);
        return r ? *r : "error: " + r.error().text();
    }

    // Runs "apply" on a worker thread that stops inside its first progress
    // event whose payload `holds` until `go` runs; `while_held` runs on this
    // thread meanwhile. Returns the worker's reply.
    std::string apply_holding(const std::function<bool(const std::string&)>& holds,
                              const std::function<void()>& while_held) {
        std::promise<void> inside, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        host.emit = [&](std::string_view, std::string payload) {
            if (holds(payload) && first.exchange(false)) {
                inside.set_value();
                released.wait();
            }
        };
        std::string result;
        std::thread worker([&] {
            result = reply("apply");
            // Never leave this thread waiting for an event that did not come.
            if (first.exchange(false)) inside.set_value();
        });
        inside.get_future().wait();
        while_held();
        release.set_value();
        worker.join();
        host.emit = [](std::string_view, std::string) {};
        return result;
    }
};

TEST_F(ThreadsTest, PauseFromAnotherThreadStopsApplyAndTheNextApplyFinishes) {
    publish("1.0.0", "stable");
    auto downloading = [](const std::string& payload) {
        return payload.find("\"downloaded\":0,") == std::string::npos;
    };
    std::string paused = apply_holding(downloading, [&] { EXPECT_EQ(reply("pause", "stable"), "null"); });
    EXPECT_EQ(paused, std::string("error: ") + PAUSE_MESSAGE);
    EXPECT_NE(reply("apply").find("\"installed\":true"), std::string::npos);
}

TEST_F(ThreadsTest, TheChannelLockRefusesASecondApplyButNotTheOtherChannel) {
    publish("1.0.0", "stable");
    publish("2.0.0", "beta");
    std::string busy, beta;
    std::string first = apply_holding([](const std::string&) { return true; },
                                      [&] {
                                          busy = reply("apply", "stable");
                                          beta = reply("apply", "beta");
                                      });
    EXPECT_EQ(busy.rfind("error: Лаунчер уже занят", 0), 0u) << busy;
    EXPECT_NE(beta.find("\"version\":\"2.0.0\""), std::string::npos) << beta;
    EXPECT_NE(first.find("\"version\":\"1.0.0\""), std::string::npos) << first;
}

} // namespace
} // namespace talvenor
