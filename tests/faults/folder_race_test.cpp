// "apply" racing a move of the games folder: the apply has found the old
// folder and waits for a slow catalogue while the move takes the game
// elsewhere. Once the apply holds its channel lock it must see that its
// folder is no longer the chosen one, and make nothing there.

#include <gtest/gtest.h>

#include <thread>

#include "lib/channel/games_folder.h"
#include "lib/channel/state.h"
#include "main/work.h"
#include "main/work_folder.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/http_server.h"
#include "support/installed.h"
#include "support/publishing.h"
#include "support/waiting.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class FolderRaceTest : public test::FrontEndTest {
protected:
    fs::path data = root / "org.talvenor.Launcher";
    fs::path published = root / "server";
    // The catalogue is held back until the test lets it go.
    test::Flag asked, answer;
    test::HttpServer server;

    void SetUp() override {
        FrontEndTest::SetUp();
        fs::path game = root / "game";
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(1 << 20, 3));
        test::make_release(game, published, {"2.0.0", "beta", "linux", "Выпуск", "Заметки"}, test::test_key());
        server.get(R"(/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
            std::string name = q.matches[1];
            if (name.ends_with(".signed")) {
                asked.raise();
                answer.wait();
            }
            auto bytes = test::read_file(published / name);
            test::serve_range(bytes, q, r);
        });
        server.start();
        settings.server_url = server.url();
        settings.server_key = test::test_key_hex();
    }
    void TearDown() override {
        answer.raise();
        FrontEndTest::TearDown();
    }
};

TEST_F(FolderRaceTest, AnApplyWhoseFolderWasMovedAwayMakesNothingThere) {
    test::install_fixture(data / "games/stable", "stable", "1.1.0", std::nullopt, 3, 200000);
    fs::path other = root / "big disk";
    fs::create_directories(other);
    Host host = quiet_host();

    Result<std::string> applied = Error("not run");
    std::thread apply([&] { applied = work("apply", "beta", host, settings); });
    ASSERT_TRUE(asked.wait()) << "the apply never asked for its catalogue";
    auto moved = work_move(other, host);
    answer.raise();
    apply.join();

    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_FALSE(applied) << *applied;
    EXPECT_EQ(applied.error().text(), "Папка игры сменилась: " + other.string());
    EXPECT_FALSE(fs::exists(data / "games")) << "the old folder was made again";
    EXPECT_EQ(read_games_folder(data)->path, other);
    EXPECT_EQ(test::check_installed(other / "stable"), "");
    EXPECT_FALSE(State::load(other / "beta")->current);

    // The next apply goes to the chosen folder.
    auto again = work("apply", "beta", host, settings);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(State::load(other / "beta")->current, "2.0.0");
    EXPECT_FALSE(fs::exists(data / "games"));
}

} // namespace
} // namespace talvenor
