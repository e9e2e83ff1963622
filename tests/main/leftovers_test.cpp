#include <gtest/gtest.h>

#include "build_config.h"
#include "lib/state.h"
#include "main/work.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/releases.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// What killed operations leave, removed by the next operation that may.
class LeftoversTest : public test::FrontEndTest {
protected:
    fs::path data = root / build::APP_ID;
    fs::path channel = data / "games" / "stable";
    Host host = quiet_host();
};

TEST_F(LeftoversTest, EveryOperationUnderTheLockClearsTheChannel) {
    const char* leftovers[] = {".tmpAb12Cd", "1.0.5-repair-Ab12cd.json", ".1.0.5.partial"};
    const std::string game = "#!/bin/sh\nexit 0\n";
    for (const char* op : {"verify", "rollback", "play"}) {
        SCOPED_TRACE(op);
        fs::remove_all(channel);
        for (const char* version : {"1.0.0", "1.1.0"}) {
            test::write_file(channel / version / "talvenor.x86_64", game);
            fs::permissions(channel / version / "talvenor.x86_64", fs::perms::owner_all);
            auto release = test::release_of({test::asset_of("talvenor.x86_64", game)}, "stable", version);
            test::write_file(channel / (std::string(version) + ".json"), release.write());
        }
        auto committed = State{"1.1.0", "1.0.0", "1.1.0"}.commit(channel);
        EXPECT_TRUE(committed);
        if (!committed) continue;
        test::write_file(channel / ".tmpAb12Cd", "an interrupted save");
        test::write_file(channel / "1.0.5-repair-Ab12cd.json", "the record of a version that is gone");
        test::write_file(channel / ".1.0.5.partial/talvenor.x86_64", "a staging older than the newest");

        auto reply = work(op, "stable", host, settings);
        EXPECT_TRUE(reply) << reply.error().text();
        if (!reply) continue;
        for (const char* name : leftovers) EXPECT_FALSE(fs::exists(channel / name)) << name;
        for (const char* name : {"1.0.0", "1.0.0.json", "1.1.0", "1.1.0.json"})
            EXPECT_TRUE(fs::exists(channel / name)) << name;
    }
}

// The usage file's writer holds no lock, so only a temporary file it left
// long ago is known to be stale.
TEST_F(LeftoversTest, AnOldTemporaryFileOfTheUsageWriterGoes) {
    auto now = fs::file_time_type::clock::now();
    test::write_file(data / ".tmpOld001", "{}");
    fs::last_write_time(data / ".tmpOld001", now - std::chrono::hours(1));
    test::write_file(data / ".tmpNew001", "{}");
    auto reply = work("stats_status", "stable", host, settings);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_FALSE(fs::exists(data / ".tmpOld001"));
    EXPECT_TRUE(fs::exists(data / ".tmpNew001"));
}

} // namespace
} // namespace talvenor
