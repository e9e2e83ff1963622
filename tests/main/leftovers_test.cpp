#include <gtest/gtest.h>

#include "build_config.h"
#include "lib/channel/state.h"
#include "main/work.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/publishing.h"
#include "support/releases.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// What killed operations leave, removed by the next operation that may:
// an install that has passed its checks, under its lock. Whatever only
// reads the channel, runs the game, rolls it back or is refused leaves them.
class LeftoversTest : public test::ServedFrontEndTest {
protected:
    fs::path data = root / build::APP_ID;
    fs::path channel = data / "games" / "stable";
    Host host = quiet_host();
    static constexpr const char* LEFTOVERS[] = {".tmpAb12Cd", "1.0.5-repair-Ab12cd.json", "repair-Xy34ef",
                                                ".1.0.5.partial/talvenor.x86_64"};

    // 1.0.0 current after a rollback from 1.1.0, the newest installed, and
    // what killed runs left beside them.
    void lay_out() {
        fs::remove_all(channel);
        const std::string game = "#!/bin/sh\nexit 0\n";
        for (const char* version : {"1.0.0", "1.1.0"}) {
            test::write_file(channel / version / "talvenor.x86_64", game);
            fs::permissions(channel / version / "talvenor.x86_64", fs::perms::owner_all);
            auto release = test::release_of({test::asset_of("talvenor.x86_64", game)}, "stable", version);
            test::write_file(channel / (std::string(version) + ".json"), release.write());
        }
        ASSERT_TRUE((State{"1.0.0", "1.1.0", "1.1.0"}.commit(channel)));
        test::write_file(channel / ".tmpAb12Cd", "an interrupted save");
        test::write_file(channel / "1.0.5-repair-Ab12cd.json", "the record of a version that is gone");
        fs::create_directories(channel / "repair-Xy34ef");
        test::write_file(channel / ".1.0.5.partial/talvenor.x86_64", "a staging older than the newest");
    }
    void publish(const std::string& version) {
        fs::path game = root / ("game-" + version);
        test::write_file(game / "talvenor.x86_64", "game " + version);
        test::make_release(game, server, {version, "stable", "linux", "Выпуск", "Заметки"}, test::test_key());
    }
    std::string reply(std::string_view op) {
        auto r = work(op, "stable", host, settings);
        return r ? *r : "error: " + r.error().text();
    }
};

TEST_F(LeftoversTest, OnlyAnInstallThatPassedItsChecksClearsThem) {
    struct Case {
        const char* name;
        const char* op;
        const char* published; // the server's newest release, if it matters
        const char* reply;     // the start of the reply
        bool cleared;
    };
    const Case cases[] = {
        {"verify changes nothing", "verify", nullptr, "{", false},
        {"a rollback deletes nothing", "rollback", nullptr, "{", false},
        {"a game run", "play", nullptr, "{", false},
        {"an apply refused as older than the newest", "apply", "1.0.5", "error: Устаревший выпуск", false},
        {"an install that passed its checks", "apply", "1.2.0", "{", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lay_out();
        if (c.published) publish(c.published);
        std::string answer = reply(c.op);
        EXPECT_EQ(answer.rfind(c.reply, 0), 0u) << answer;
        for (const char* name : LEFTOVERS) EXPECT_EQ(fs::exists(channel / name), !c.cleared) << name;
        EXPECT_TRUE(fs::exists(channel / "1.0.0.json"));
    }
}

// The usage file's writer holds no lock, so only a temporary file it left
// long ago is known to be stale.
TEST_F(LeftoversTest, AnOldTemporaryFileOfTheUsageWriterGoes) {
    auto now = fs::file_time_type::clock::now();
    test::write_file(data / ".tmpOld001", "{}");
    // The file's age is set through its write time, so the test need not wait. The other file
    // keeps its fresh time and must stay, since a writer could still be using it.
    fs::last_write_time(data / ".tmpOld001", now - std::chrono::hours(1));
    test::write_file(data / ".tmpNew001", "{}");
    auto reply = work("stats_status", "stable", host, settings);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(fs::exists(data / ".tmpOld001"));
    EXPECT_TRUE(fs::exists(data / ".tmpNew001"));
}

} // namespace
} // namespace talvenor
