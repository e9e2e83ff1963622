// A crash between the rename of the staging directory and the commit of the
// state file leaves a finished version that no state names. The next
// install must take it back without downloading it again and leave nothing
// behind.

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "lib/catalogue/feed.h"
#include "lib/channel/state.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class UnnamedVersionTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path server = root / "server";
    fs::path channel = root / "games/stable";
    publish::SecretKey key = test::test_key();
    std::optional<test::Nginx> nginx;

    void SetUp() override {
        fs::create_directories(server);
        nginx.emplace(server);
    }

    Release publish(const std::string& version, std::uint64_t seed) {
        fs::path dir = root / ("game-" + version);
        test::write_file(dir / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(dir / "data/world.pak", test::seeded_text(2 << 20, seed));
        test::write_file(dir / "data/music.ogg", test::seeded_text(1 << 20, seed + 1));
        return test::make_release(dir, server, {version, "stable", "linux", "Выпуск", "Заметки"}, key).release;
    }

    Progress install_ok(const Release& release) {
        auto feed = Feed::create(nginx->url(), test::test_key_hex());
        EXPECT_TRUE(feed) << feed.error().text();
        auto source = State::load(channel);
        std::optional<fs::path> game;
        if (source && source->current) game = channel / *source->current;
        auto done = install(channel, game, *feed, PackedRelease::pack(Release(release)),
                            [](const Progress&) -> Result<void> { return {}; });
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : Progress{};
    }

    std::set<std::string> entries() {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(channel)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(UnnamedVersionTest, IsTakenBackWithoutADownload) {
    struct Case {
        const char* name;
        bool update;       // 1.0.0 is current before 1.1.0 is installed
        bool record_saved; // the directory still has its release record
    };
    // The installer writes the record before the rename, so a directory
    // without one is not of its making and is left as it is.
    const Case cases[] = {
        {"first install, record lost", false, false},
        {"first install", false, true},
        {"update, record lost", true, false},
        {"update", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(channel);
        Release first = publish("1.0.0", 5);
        std::optional<State> before;
        Release target = first;
        if (c.update) {
            install_ok(first);
            before = *State::load(channel);
            target = publish("1.1.0", 7);
        }
        install_ok(target);
        // Back to the moment just after the rename.
        if (before) ASSERT_TRUE(before->commit(channel));
        else fs::remove(channel / "state.json");
        if (!c.record_saved) fs::remove(channel / (target.version + ".json"));

        Progress again = install_ok(target);
        State state = *State::load(channel);
        EXPECT_EQ(state.previous, c.update ? std::optional<std::string>("1.0.0") : std::nullopt);
        EXPECT_TRUE(verify(channel / *state.current, target));
        std::set<std::string> expected = {"state.json", "staging.sha256", "update.lock", target.version};
        if (c.update) expected.insert({"1.0.0", "1.0.0.json"});
        if (c.record_saved) {
            EXPECT_EQ(again.downloaded, 0u);
            EXPECT_EQ(state.current, target.version);
            expected.insert(target.version + ".json");
            EXPECT_EQ(entries(), expected) << "no second copy and no repair directory";
        } else {
            EXPECT_EQ(state.current->rfind(target.version + "-repair-", 0), 0u);
            expected.insert({*state.current, *state.current + ".json"});
            EXPECT_EQ(entries(), expected) << "the directory without a record is left alone";
        }
        fs::remove_all(server);
        fs::create_directories(server);
    }
}

TEST_F(UnnamedVersionTest, ADirectoryThatIsNotAnUnnamedVersionIsNeverTaken) {
    install_ok(publish("1.3.0", 3));
    test::write_file(channel / "1.4.0/sub/user.txt", "мой файл");
    // A record of another release beside it does not make it this one's.
    test::write_file(channel / "1.4.0.json", test::read_file(channel / "1.3.0.json"));
    Release next = publish("1.4.0", 4);
    install_ok(next);
    EXPECT_EQ(test::read_file(channel / "1.4.0/sub/user.txt"), "мой файл");
    State state = *State::load(channel);
    EXPECT_EQ(state.current->rfind("1.4.0-repair-", 0), 0u) << *state.current;
    EXPECT_TRUE(verify(channel / *state.current, next));
}

TEST_F(UnnamedVersionTest, AnUnnamedRepairIsTakenBackAndANamedVersionIsLeftAlone) {
    Release release = publish("1.0.0", 9);
    install_ok(release);
    // A repair that crashed after its rename: a second copy under a repair
    // name that the state does not know.
    fs::copy(channel / "1.0.0", channel / "1.0.0-repair-abc123", fs::copy_options::recursive);
    fs::copy(channel / "1.0.0.json", channel / "1.0.0-repair-abc123.json");
    Progress repaired = install_ok(release);
    EXPECT_EQ(repaired.downloaded, 0u);
    State state = *State::load(channel);
    ASSERT_TRUE(state.current);
    EXPECT_EQ(state.current->rfind("1.0.0-repair-", 0), 0u) << *state.current;
    EXPECT_EQ(state.previous, "1.0.0") << "the named version was not taken";
    EXPECT_EQ(entries(), (std::set<std::string>{"state.json", "staging.sha256", "update.lock", "1.0.0", "1.0.0.json",
                                                *state.current, *state.current + ".json"}));
    EXPECT_TRUE(verify(channel / *state.current, release));
    EXPECT_TRUE(verify(channel / "1.0.0", release));
}

} // namespace
} // namespace talvenor
