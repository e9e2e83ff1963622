/*
 * Exercises `work` and `work_move` when the games folder is not the default one: chosen but
 * absent, moved to another disk, and moved while the progress callback throws. A test first lays
 * out directories under `root`, then calls the operation, then compares its reply with what is on
 * disk. The fixture's `host` collects the progress events, and the saved choice of folder lives in
 * `data`, so one call in a test affects the next.
 */
#include "main/work_folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/channel/games_folder.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/installed.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkFolderTest : public test::FrontEndTest {
protected:
    fs::path data = root / "org.talvenor.Launcher";
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> events;
    // Payloads are parsed as they arrive and kept in order of arrival; the lock lets `emit` be
    // called from more than one thread.
    Host host{[this](std::string_view event, std::string payload) {
                  std::lock_guard guard(mutex);
                  events.emplace_back(event, json::parse(payload));
              },
              [](const std::string&) -> Result<void> { return {}; }};

    // Success and failure share one string, so a test can compare either with a single
    // `EXPECT_EQ`; only the "error: " prefix tells them apart.
    std::string reply(std::string_view op, std::string_view channel = "stable") {
        auto r = work(op, channel, host, settings);
        return r ? *r : "error: " + r.error().text();
    }
    json folder() { return json::parse(reply("folder")); }
};

TEST_F(WorkFolderTest, MissingChosenFolderFailsEveryOperationOnTheGameAndMakesNothing) {
    json first = folder();
    EXPECT_EQ(first["path"], (data / "games").string());
    EXPECT_EQ(first["available"], true);
    EXPECT_TRUE(first["free"].get<std::string>().starts_with("Свободно ")) << first;

    fs::path unplugged = root / "media/card";
    fs::create_directories(data);
    ASSERT_TRUE(save_games_folder(data, unplugged));
    const std::string missing = "error: Папка игры недоступна: " + unplugged.string();
    // A mount point without its card is an empty directory: just as missing.
    for (bool mount_point : {false, true}) {
        // The order of the two passes matters: the first needs the directory absent, the second
        // creates it and leaves it there.
        SCOPED_TRACE(mount_point ? "an empty mount point" : "no directory");
        if (mount_point) fs::create_directories(unplugged);
        for (const char* op : {"local", "check", "apply", "play", "verify", "rollback", "site", "stats_open"})
            EXPECT_EQ(reply(op), missing) << op << (mount_point ? " at an empty mount point" : "");
        EXPECT_EQ(folder(), (json{{"available", false}, {"free", nullptr}, {"path", unplugged.string()}}));
        EXPECT_EQ(reply("stats_status"), "false") << "operations without a game still answer";
        // Equal to `mount_point` in both passes: an operation neither creates the missing folder
        // nor removes the empty one.
        EXPECT_EQ(fs::exists(unplugged), mount_point);
        if (mount_point) {
            EXPECT_TRUE(fs::is_empty(unplugged));
        }
        EXPECT_FALSE(fs::exists(data / "games")) << "never the default folder instead";
    }
}

TEST_F(WorkFolderTest, MoveReportsProgressAndTheGameIsPlayedFromTheNewPlace) {
    test::install_fixture(data / "games/stable", "stable", "1.1.0", "1.0.0", 3, 200000);
    fs::path other = root / "big disk";
    fs::create_directories(other);

    auto moved = work_move(other, host);
    ASSERT_TRUE(moved) << moved.error().text();
    json answer = json::parse(*moved);
    EXPECT_EQ(answer["path"], other.string());
    EXPECT_EQ(answer["available"], true);
    ASSERT_FALSE(events.empty());
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "progress");
        EXPECT_EQ(payload["phase"], "Переносим игру");
    }
    // The last event must be the finished state, with `done` equal to `total`, or a progress bar
    // would stop short of its end.
    EXPECT_EQ(events.back().second["done"], events.back().second["total"]);

    EXPECT_EQ(
        reply("local"),
        R"({"installed":true,"launcher":"0.1.2","managed":true,"notes":"Исправления","platform":"linux","previous":true,"server":false,"title":"Зимний патч","version":"1.1.0"})");
    EXPECT_EQ(json::parse(reply("verify"))["version"], "1.1.0");
    EXPECT_EQ(test::check_installed(other / "stable"), "");
    // The old folder goes as a whole, not just the channel inside it.
    EXPECT_FALSE(fs::exists(data / "games"));
}

TEST_F(WorkFolderTest, AMoveThatThrowsRepliesWithTheError) {
    test::install_fixture(data / "games/stable", "stable", "1.1.0", std::nullopt, 3, 200000);
    fs::path other = root / "big disk";
    fs::create_directories(other);
    // The exception leaves the callback in the middle of the move. It must come back as a failed
    // result, with the plain text of EAGAIN.
    host.emit = [](std::string_view, std::string) { throw std::system_error(EAGAIN, std::system_category()); };

    auto moved = work_move(other, host);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "Resource temporarily unavailable");
}

} // namespace
} // namespace talvenor
