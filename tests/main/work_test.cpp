#include "main/work.h"

#include <gtest/gtest.h>

#include "lib/state.h"
#include "lib/files.h"
#include "main/work_play.h"
#include "support/fixtures.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// Every call gets its own data directory and records what it opened.
class WorkTest : public ::testing::Test {
protected:
    test::TempDir root;
    std::vector<std::string> opened;
    Host host{[](std::string_view, std::string) {},
              [this](const std::string& url) -> Result<void> {
                  opened.push_back(url);
                  return {};
              }};
    fs::path data = root / "org.talvenor.Launcher";
    void SetUp() override { ::setenv("XDG_DATA_HOME", root.path().c_str(), 1); }
    void TearDown() override {
        usage::wait_idle();
        ::unsetenv("XDG_DATA_HOME");
    }
    std::string reply(std::string_view op, std::string_view channel = "stable") {
        auto r = work(op, channel, host);
        return r ? *r : "error: " + r.error().text();
    }
};

TEST_F(WorkTest, ChannelIsCheckedFirstForEveryOperationButPause) {
    const char* ops[] = {"local", "check", "apply", "play", "verify", "rollback", "site", "news", "privacy",
                         "download", "launcher_check", "launcher_update", "stats_on", "stats_off",
                         "stats_status", "stats_open", "nonsense"};
    for (const char* op : ops)
        for (const char* channel : {"Stable", "", "nightly"})
            EXPECT_EQ(reply(op, channel), "error: Неизвестный канал") << op << " on '" << channel << "'";
    EXPECT_EQ(reply("pause", "whatever"), "null");
    EXPECT_TRUE(PAUSED.load());
    EXPECT_TRUE(opened.empty());
}

TEST_F(WorkTest, OperationsWithoutAServerOrInstall) {
    struct Case { const char* name; const char* op; const char* channel; std::string reply; };
    const std::string nothing =
        R"({"installed":false,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":null})";
    const Case cases[] = {
        {"local", "local", "stable", nothing},
        {"unknown op reads the state first", "frobnicate", "beta", "error: Неизвестная команда"},
        {"verify needs a managed install", "verify", "stable", "error: Нужна установка через лаунчер"},
        {"rollback needs a previous version", "rollback", "stable", "error: Нет предыдущей версии"},
        {"check on beta without a server", "check", "beta", "error: Тестовый канал не подключён"},
        {"play without a game", "play", "beta", "error: Не найдена игра рядом с лаунчером"},
        {"privacy replies null", "privacy", "stable", "null"},
        {"site replies a record", "site", "stable", nothing},
        {"news", "news", "beta", nothing},
        {"download", "download", "stable", nothing},
        {"stats are off at first", "stats_status", "stable", "false"},
        {"stats_on", "stats_on", "stable", "true"},
        {"now on", "stats_status", "beta", "true"},
        {"stats_open", "stats_open", "stable", "null"},
        {"stats_off", "stats_off", "stable", "false"},
        {"off again", "stats_status", "stable", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.op, c.channel), c.reply) << c.name;
    EXPECT_EQ(opened, (std::vector<std::string>{"https://talvenor.org/privacy.html", "https://talvenor.org/",
                                                "https://talvenor.org/devlog/",
                                                "https://talvenor.itch.io/talvenor#download"}));
    EXPECT_FALSE(fs::exists(data / "usage.json")) << "switching off deletes the usage file";
}

TEST_F(WorkTest, OpenerFailureIsTheReply) {
    host.open_url = [](const std::string&) -> Result<void> { return Error("no browser"); };
    EXPECT_EQ(reply("site"), "error: no browser");
    EXPECT_EQ(reply("privacy"), "error: no browser");
}

// The "play" operation with real games and a clock that says how long they ran.
class PlayOperationTest : public WorkTest {
protected:
    fs::path games = data / "games";
    fs::path channel = games / "stable";
    void install(const std::string& name, const std::string& script) {
        test::write_file(channel / name / "talvenor.x86_64", "#!/bin/sh\n" + script + "\n");
        fs::permissions(channel / name / "talvenor.x86_64", fs::perms::owner_all);
    }
    Result<nlohmann::json> play(long seconds) {
        int calls = 0;
        auto clock = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(calls++ ? seconds : 0); };
        return play_operation(channel, games, "stable", data / "usage.json", "1.1.0", clock);
    }
};

TEST_F(PlayOperationTest, OutcomesAndTheRecoveryWindow) {
    struct Case { const char* name; const char* script; long seconds; bool previous; std::string error; const char* current_after; };
    const Case cases[] = {
        {"exit 0", "exit 0", 3, true, "", "1.1.0"},
        {"crash inside the window", "kill -SEGV $$", 5, true, "Сбой запуска. Восстановлена предыдущая версия.", "1.0.0"},
        {"19 seconds still counts", "exit 1", 19, true, "Сбой запуска. Восстановлена предыдущая версия.", "1.0.0"},
        {"crash after 20 seconds", "kill -SEGV $$", 20, true, "Игра завершилась с ошибкой", "1.1.0"},
        {"no previous version", "exit 1", 2, false, "Игра завершилась с ошибкой", "1.1.0"},
    };
    for (const auto& c : cases) {
        fs::remove_all(games);
        install("1.1.0", c.script);
        install("1.0.0", "exit 0");
        ASSERT_TRUE((State{"1.1.0", c.previous ? std::optional<std::string>("1.0.0") : std::nullopt, "1.1.0"}.commit(channel)));
        auto result = play(c.seconds);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().text();
            EXPECT_EQ((*result)["version"], "1.1.0") << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
        EXPECT_EQ(State::load(channel)->current, c.current_after) << c.name;
    }
}

TEST_F(PlayOperationTest, SpawnFailureIsRolledBackOrReportedWithItsCause) {
    install("1.1.0", "exit 0");
    fs::permissions(channel / "1.1.0/talvenor.x86_64", fs::perms::owner_read);
    ASSERT_TRUE((State{"1.1.0", std::nullopt, "1.1.0"}.commit(channel)));
    auto result = play(0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Не удалось запустить игру: Permission denied");
}

TEST_F(PlayOperationTest, ASecondPlayWhileTheGameRunsIsRefused) {
    install("1.1.0", "exit 0");
    ASSERT_TRUE((State{"1.1.0", std::nullopt, "1.1.0"}.commit(channel)));
    auto held = lock(channel);
    ASSERT_TRUE(held);
    EXPECT_EQ(reply("play"), "error: Лаунчер уже занят: Resource temporarily unavailable");
    EXPECT_EQ(reply("verify"), "error: Лаунчер уже занят: Resource temporarily unavailable");
    EXPECT_EQ(reply("rollback"), "error: Лаунчер уже занят: Resource temporarily unavailable");
}

} // namespace
} // namespace talvenor
