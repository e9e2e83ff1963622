/*
 * Checks the operation table by its exact replies, the addresses it opens, the usage events it
 * queues and the state it leaves on disk. The fixtures build on each other: the first records
 * opened addresses, the next adds shell scripts as games and a clock that does not wait, the last
 * adds nginx with published releases. Steps of a test share one data directory, so their order
 * counts: a state is committed before a play, a release published before a check, and statistics
 * switched on before events are expected.
 */
#include "main/work.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/url.h"
#include "lib/channel/state.h"
#include "main/work_play.h"
#include "support/fixtures.h"
#include "support/front_end.h"
#include "support/nginx.h"
#include "support/publishing.h"
#include "usage/usage.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// Every call gets its own data directory and records what it opened.
class WorkTest : public test::FrontEndTest {
protected:
    std::vector<std::string> opened;
    Host host{[](std::string_view, std::string) {},
              [this](const std::string& url) -> Result<void> {
                  opened.push_back(url);
                  return {};
              }};
    fs::path data = root / "org.talvenor.Launcher";
    // Waits for the usage work to finish before it reads the file. Each event becomes
    // "kind:version:label" with empty parts kept, so one without version and label reads
    // "launcher::". A record that does not load gives an empty list.
    std::vector<std::string> queued_kinds() {
        usage::wait_idle();
        std::vector<std::string> kinds;
        if (auto record = usage::load(data / "usage.json"))
            for (const auto& m : record->pending) kinds.push_back(m.kind + ":" + m.version + ":" + m.label);
        return kinds;
    }
    std::string reply(std::string_view op, std::string_view channel = "stable") {
        auto r = work(op, channel, host, settings);
        return r ? *r : "error: " + r.error().text();
    }
};

TEST_F(WorkTest, ChannelIsCheckedFirstForEveryOperationButPause) {
    // "nonsense" is in the list because the channel is looked at before the operation's name: on a
    // wrong channel even an unknown operation gets the channel error.
    const char* ops[] = {"local",    "check",     "apply",        "play",       "verify",         "rollback",
                         "site",     "news",      "privacy",      "download",   "launcher_check", "launcher_update",
                         "stats_on", "stats_off", "stats_status", "stats_open", "nonsense"};
    for (const char* op : ops)
        for (const char* channel : {"Stable", "", "nightly"})
            EXPECT_EQ(reply(op, channel), "error: Неизвестный канал") << op << " on '" << channel << "'";
    // Pausing must work whatever the channel says. It sets the global `PAUSED`, which outlives
    // this call.
    EXPECT_EQ(reply("pause", "whatever"), "null");
    EXPECT_TRUE(PAUSED.load());
    EXPECT_TRUE(opened.empty());
}

TEST_F(WorkTest, OperationsWithoutAServerOrInstall) {
    struct Case {
        const char* name;
        const char* op;
        const char* channel;
        std::string reply;
    };
    // Compared as text, so the order of keys matters: nlohmann's default object keeps them sorted
    // by name.
    const std::string nothing =
        R"({"installed":false,"launcher":"0.1.2","managed":false,"platform":"linux","previous":false,"server":false,"version":null})";
    // The cases run from top to bottom on one data directory and later ones rely on earlier ones:
    // "stats_status" turns true only after "stats_on". It is asked on beta after being switched on
    // for stable, which shows that the switch is not kept per channel.
    const Case cases[] = {
        {"local", "local", "stable", nothing},
        {"unknown op reads the state first", "frobnicate", "beta", "error: Неизвестная команда"},
        {"verify needs a managed install", "verify", "stable", "error: Нужна установка через лаунчер"},
        {"rollback needs a previous version", "rollback", "stable", "error: Нет предыдущей версии"},
        {"check on beta without a server", "check", "beta", "error: Тестовый канал не подключён"},
        {"apply without a server", "apply", "stable", "error: Сервер обновлений не входит в эту сборку"},
        {"launcher_check without a server", "launcher_check", "beta",
         "error: Сервер обновлений не входит в эту сборку"},
        {"launcher_update without a server", "launcher_update", "stable",
         "error: Сервер обновлений не входит в эту сборку"},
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
        {"open_folder creates the games folder", "open_folder", "beta", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(reply(c.op, c.channel), c.reply) << c.name;
    // The addresses follow the order of the cases. "stats_open" replies null like "privacy" but
    // adds no address here, and the operations that fail add none either.
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "https://talvenor.org/privacy.html", "https://talvenor.org/", "https://talvenor.org/devlog/",
                          "https://talvenor.itch.io/talvenor#download", file_uri(data / "games")}));
    EXPECT_TRUE(fs::is_directory(data / "games"));
    EXPECT_FALSE(fs::exists(data / "usage.json")) << "switching off deletes the usage file";
}

TEST_F(WorkTest, OpenerFailureIsTheReply) {
    // Without the failure "site" would reply with the state record; the opener's error takes its
    // place.
    host.open_url = [](const std::string&) -> Result<void> { return Error("no browser"); };
    EXPECT_EQ(reply("site"), "error: no browser");
    EXPECT_EQ(reply("privacy"), "error: no browser");
}

// One border in `work` itself, so that the headless front end gets a reply
// too: what throws below it (here the host's opener) becomes the error.
TEST_F(WorkTest, WhatThrowsBelowTheTableBecomesTheReply) {
    struct Case {
        const char* name;
        std::function<void()> thrown;
        const char* reply;
    };
    // The first case gives the exception a prefix, "thread", which must not reach the reply: only
    // the text of the error code does. A plain exception replies with its own message, and a
    // thrown int, which has none, gets the general sentence.
    const Case cases[] = {
        {"a thread that cannot start", [] { throw std::system_error(EAGAIN, std::system_category(), "thread"); },
         "error: Resource temporarily unavailable"},
        {"a library's own exception", [] { throw std::runtime_error("json: invalid UTF-8"); },
         "error: json: invalid UTF-8"},
        {"anything else", [] { throw 17; }, "error: Непредвиденная ошибка лаунчера"},
    };
    for (const Case& c : cases) {
        host.open_url = [&](const std::string&) -> Result<void> {
            c.thrown();
            return {};
        };
        for (const char* op : {"site", "privacy"}) EXPECT_EQ(reply(op), c.reply) << c.name << ", " << op;
    }
}

// The "play" operation with real games and a clock that says how long they ran.
class PlayOperationTest : public WorkTest {
protected:
    fs::path games = data / "games";
    fs::path channel = games / "stable";
    // Writes a shell script in place of the game. The script must be executable by its owner; some
    // tests take that right away afterwards to make the start fail.
    void install(const std::string& name, const std::string& script) {
        test::write_file(channel / name / "talvenor.x86_64", "#!/bin/sh\n" + script + "\n");
        fs::permissions(channel / name / "talvenor.x86_64", fs::perms::owner_all);
    }
    // Calls `play_operation` directly, because `work` offers no way to pass a clock.
    Result<nlohmann::json> play(long seconds) {
        int calls = 0;
        // The first reading is 0 and each later one is `seconds`, so play(19) is a game that ran
        // 19 seconds, though the script ends at once.
        auto clock = [&] {
            return std::chrono::steady_clock::time_point{} + std::chrono::seconds(calls++ ? seconds : 0);
        };
        return play_operation(channel, games, "stable", data / "usage.json", "1.1.0", false, settings.usage, clock);
    }
};

TEST_F(PlayOperationTest, OutcomesAndTheRecoveryWindow) {
    struct Case {
        const char* name;
        const char* script;
        long seconds;
        bool previous;
        std::string error;
        const char* current_after;
    };
    // The window is open below 20 seconds: a failure at 19 restores 1.0.0, one at 20 keeps 1.1.0.
    // A signal and a non-zero exit code count alike, and without a previous version an early
    // failure is only reported.
    const Case cases[] = {
        {"exit 0", "exit 0", 3, true, "", "1.1.0"},
        {"crash inside the window", "kill -SEGV $$", 5, true, "Сбой запуска. Восстановлена предыдущая версия.",
         "1.0.0"},
        {"19 seconds still counts", "exit 1", 19, true, "Сбой запуска. Восстановлена предыдущая версия.", "1.0.0"},
        {"crash after 20 seconds", "kill -SEGV $$", 20, true, "Игра завершилась с ошибкой", "1.1.0"},
        {"no previous version", "exit 1", 2, false, "Игра завершилась с ошибкой", "1.1.0"},
    };
    for (const auto& c : cases) {
        // A rollback changes the state on disk, so each case starts from an empty games folder.
        fs::remove_all(games);
        install("1.1.0", c.script);
        install("1.0.0", "exit 0");
        auto committed =
            State{"1.1.0", c.previous ? std::optional<std::string>("1.0.0") : std::nullopt, "1.1.0"}.commit(channel);
        EXPECT_TRUE(committed) << c.name;
        // Skips only this case; an `ASSERT` here would end the test and hide the results of the
        // rest.
        if (!committed) continue;
        auto result = play(c.seconds);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
            if (result) {
                EXPECT_EQ((*result)["version"], "1.1.0") << c.name;
            }
        } else {
            EXPECT_FALSE(result) << c.name;
            if (!result) {
                EXPECT_EQ(result.error().text(), c.error) << c.name;
            }
        }
        EXPECT_EQ(State::load(channel)->current, c.current_after) << c.name;
    }
}

// A rollback only ever goes to an older version than the one that failed:
// after 1.1.0 failed and 1.0.0 was restored, a failure of 1.0.0 must not
// bring 1.1.0 back.
TEST_F(PlayOperationTest, ARollbackNeverMovesToTheVersionThatFailedOrANewerOne) {
    struct Case {
        const char* name;
        const char* current;
        const char* previous;
        bool runs;
        std::string error;
        const char* current_after;
    };
    // Versions are compared without their repair suffix. "1.0.0-repair-a1b2c3" is older than 1.1.0
    // and may be restored, while 1.1.0 is no older than "1.1.0-repair-a1b2c3", so that failure
    // stays where it is.
    const Case cases[] = {
        {"older repaired previous", "1.1.0", "1.0.0-repair-a1b2c3", true,
         "Сбой запуска. Восстановлена предыдущая версия.", "1.0.0-repair-a1b2c3"},
        {"newer previous", "1.0.0", "1.1.0", true, "Игра завершилась с ошибкой", "1.0.0"},
        {"newer previous, start failure", "1.0.0", "1.1.0", false, "Не удалось запустить игру: Permission denied",
         "1.0.0"},
        {"same version repaired", "1.1.0-repair-a1b2c3", "1.1.0", true, "Игра завершилась с ошибкой",
         "1.1.0-repair-a1b2c3"},
    };
    for (const auto& c : cases) {
        fs::remove_all(games);
        install(c.current, "kill -KILL $$");
        // Without the right to execute, the start itself fails, and the error names the cause
        // instead of telling of a crash.
        if (!c.runs) fs::permissions(channel / c.current / "talvenor.x86_64", fs::perms::owner_read);
        install(c.previous, "exit 0");
        auto committed = State{c.current, c.previous, "1.1.0"}.commit(channel);
        EXPECT_TRUE(committed) << c.name;
        if (!committed) continue;
        // Two seconds is inside the window, so where no rollback follows, the version rule is the
        // reason and not the time.
        auto result = play(2);
        EXPECT_FALSE(result) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
        State after = *State::load(channel);
        EXPECT_EQ(after.current, c.current_after) << c.name;
    }
}

TEST_F(PlayOperationTest, AFailureOfTheRestoredVersionKeepsIt) {
    install("1.1.0", "kill -SEGV $$");
    install("1.0.0", "kill -KILL $$");
    ASSERT_TRUE((State{"1.1.0", "1.0.0", "1.1.0"}.commit(channel)));
    EXPECT_EQ(play(0).error().text(), "Сбой запуска. Восстановлена предыдущая версия.");
    // Also inside the window, but the previous version is now 1.1.0, newer than the failing 1.0.0,
    // so nothing is restored.
    EXPECT_EQ(play(2).error().text(), "Игра завершилась с ошибкой");
    // The rollback swapped current and previous and left the third field as it was; the second
    // failure changed nothing.
    EXPECT_EQ(*State::load(channel), (State{"1.0.0", "1.1.0", "1.1.0"}));
}

TEST_F(PlayOperationTest, SpawnFailureIsRolledBackOrReportedWithItsCause) {
    install("1.1.0", "exit 0");
    fs::permissions(channel / "1.1.0/talvenor.x86_64", fs::perms::owner_read);
    // No previous version is recorded, so there is nothing to restore and the cause of the failed
    // start must reach the player.
    ASSERT_TRUE((State{"1.1.0", std::nullopt, "1.1.0"}.commit(channel)));
    auto result = play(0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Не удалось запустить игру: Permission denied");
}

TEST_F(PlayOperationTest, ASecondPlayWhileTheGameRunsIsRefused) {
    install("1.1.0", "exit 0");
    ASSERT_TRUE((State{"1.1.0", std::nullopt, "1.1.0"}.commit(channel)));
    // Takes the channel's lock as a running game would and keeps it to the end of the test. The
    // three operations must give up at once with EAGAIN's text instead of waiting for it.
    auto held = lock(channel);
    ASSERT_TRUE(held);
    EXPECT_EQ(reply("play"), "error: Лаунчер уже занят: Resource temporarily unavailable");
    EXPECT_EQ(reply("verify"), "error: Лаунчер уже занят: Resource temporarily unavailable");
    EXPECT_EQ(reply("rollback"), "error: Лаунчер уже занят: Resource temporarily unavailable");
}

} // namespace
} // namespace talvenor

namespace talvenor {
namespace {

TEST_F(PlayOperationTest, UsageEventsOfAFailedStart) {
    ASSERT_EQ(reply("stats_on"), "true");
    install("1.1.0", "kill -SEGV $$");
    install("1.0.0", "exit 0");
    ASSERT_TRUE((State{"1.1.0", "1.0.0", "1.1.0"}.commit(channel)));
    ASSERT_FALSE(play(5));
    // The events come in the order in which things happened. The rollback carries 1.1.0, the
    // version that failed, not the restored 1.0.0.
    EXPECT_EQ(queued_kinds(),
              (std::vector<std::string>{"launcher::", "play:1.1.0:", "play_error:1.1.0:crash", "rollback:1.1.0:"}));
}

// "check" and "apply" against a real release server on 127.0.0.1.
class WorkServerTest : public WorkTest {
protected:
    fs::path server = root / "server";
    publish::SecretKey key = test::test_key();
    // Optional, so that a test can destroy the server halfway and go on offline.
    std::optional<test::Nginx> nginx;
    std::vector<std::string> events;

    // The order is fixed: the directory exists before nginx serves it, and the address is read
    // once nginx is up. Statistics go on last, so every test here finds "launcher::" at the head
    // of its queue.
    void SetUp() override {
        WorkTest::SetUp();
        fs::create_directories(server);
        nginx.emplace(server);
        settings.server_url = nginx->url();
        settings.server_key = test::test_key_hex();
        host.emit = [this](std::string_view event, std::string payload) {
            events.push_back(std::string(event) + " " + payload);
        };
        ASSERT_EQ(reply("stats_on"), "true");
    }

    // The world is the same text for every version with the version added at its end, so two
    // releases differ in few blocks. By default a release must be newer than the published one;
    // going back needs `Replace::any`.
    void publish(const std::string& version, const std::string& channel = "stable",
                 publish::Replace replace = publish::Replace::newer) {
        fs::path game = root / ("game-" + version);
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(600000, 5) + version);
        publish::PublishOptions options;
        options.replace = replace;
        test::make_release(game, server, {version, channel, "linux", "Выпуск " + version, "Заметки"}, key, options);
    }
    // For operations that must succeed: an error is recorded as a test failure and gives a null
    // value, so the text of the error shows up in the report.
    nlohmann::json json_reply(std::string_view op, std::string_view channel = "stable") {
        std::string text = reply(op, channel);
        if (text.rfind("error: ", 0) == 0) {
            ADD_FAILURE() << op << ": " << text;
            return nullptr;
        }
        return nlohmann::json::parse(text);
    }
};

TEST_F(WorkServerTest, CheckComparesVersionsAsNumbers) {
    publish("1.9.0");
    auto before = json_reply("check");
    EXPECT_EQ(before["latest"], "1.9.0");
    EXPECT_EQ(before["title"], "Выпуск 1.9.0");
    EXPECT_EQ(before["notes"], "Заметки");
    EXPECT_EQ(before["update"], true) << "nothing installed";
    EXPECT_EQ(before["server"], true);

    json_reply("apply");
    EXPECT_EQ(json_reply("check")["update"], false);
    publish("1.10.0");
    auto after = json_reply("check");
    EXPECT_EQ(after["latest"], "1.10.0");
    EXPECT_EQ(after["version"], "1.9.0");
    // Compared as text, "1.10.0" would sort before "1.9.0" and the update would be missed.
    EXPECT_EQ(after["update"], true) << "1.10.0 is newer than 1.9.0";
    EXPECT_EQ(reply("check", "beta").rfind("error: ", 0), 0u) << "no beta catalogue published";
}

TEST_F(WorkServerTest, ApplyInstallsRepairsAndUpdatesWithTheirEvents) {
    publish("1.0.0");
    auto installed = json_reply("apply");
    EXPECT_EQ(installed["installed"], true);
    EXPECT_EQ(installed["version"], "1.0.0");
    EXPECT_GT(installed["downloaded"].get<std::uint64_t>(), 600000u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().rfind("progress {\"phase\":\"Подготовка\",\"done\":0,", 0), 0u) << events.front();

    // Applying the version already installed is a repair: the files are built anew, but from
    // blocks on disk.
    auto repaired = json_reply("apply");
    EXPECT_EQ(repaired["downloaded"], 0) << "an intact install is rebuilt from its own blocks";
    publish("1.1.0");
    auto updated = json_reply("apply");
    EXPECT_EQ(updated["version"], "1.1.0");
    EXPECT_EQ(updated["previous"], true);

    std::vector<std::string> kinds = queued_kinds();
    // Cuts the label off at the second colon: "launcher::" becomes "launcher:", and
    // "install:1.0.0:" followed by any label becomes "install:1.0.0".
    for (auto& k : kinds) k = k.substr(0, k.find(':', k.find(':') + 1));
    EXPECT_EQ(kinds, (std::vector<std::string>{"launcher:", "install:1.0.0", "repair:1.0.0", "update:1.1.0"}));
}

// Offline the page still tells what is installed: "local" carries the title
// and notes of the installed version's release record on disk.
TEST_F(WorkServerTest, LocalTellsTheInstalledReleaseEvenOffline) {
    publish("1.0.0");
    json_reply("apply");
    // Published but not installed: if "local" took its title from the catalogue, it would show
    // 1.1.0.
    publish("1.1.0");
    nginx.reset();
    EXPECT_EQ(reply("check").rfind("error: ", 0), 0u) << "the server is gone";
    auto local = json_reply("local");
    EXPECT_EQ(local["title"], "Выпуск 1.0.0");
    EXPECT_EQ(local["notes"], "Заметки");
    EXPECT_FALSE(local.contains("latest"));
    EXPECT_FALSE(json_reply("local", "beta").contains("title")) << "nothing installed there";
    // Damage to the release record costs only title and notes. The version is still told, so it
    // does not depend on this file.
    test::write_file(data / "games/stable/1.0.0.json", "{damaged");
    auto damaged = json_reply("local");
    EXPECT_FALSE(damaged.contains("title"));
    EXPECT_EQ(damaged["version"], "1.0.0");
}

TEST_F(WorkServerTest, CheckTellsTheSizesBeforeTheInstallAndTheUpdate) {
    publish("1.0.0");
    auto first = json_reply("check");
    std::uint64_t size = first["game_size"].get<std::uint64_t>();
    // The world is 600000 bytes plus the 5 characters of "1.0.0"; the script has 10 + 7 = 17 bytes
    // with its line ends.
    EXPECT_EQ(size, 600000u + 5 + 17) << "the world and the game's script";
    EXPECT_GT(first["free_space"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(first.contains("download_size")) << "nothing installed to keep blocks of";
    json_reply("apply");

    publish("1.1.0");
    auto update = json_reply("check");
    std::uint64_t download = update["download_size"].get<std::uint64_t>();
    EXPECT_GT(download, 0u);
    EXPECT_LT(download, size / 2) << "most blocks are kept";
    // "check" and "apply" must agree to the byte, since the player decides by the figure that
    // "check" shows.
    EXPECT_EQ(json_reply("apply")["downloaded"], download) << "the figure is what the update then fetches";
    EXPECT_EQ(json_reply("check")["download_size"], 0) << "up to date";

    // Every block of beta's 1.0.0 is in stable's previous version, none of
    // the last in its current one: blocks of every kept version count.
    publish("1.0.0", "beta");
    EXPECT_EQ(json_reply("check", "beta")["download_size"], 0);
    EXPECT_EQ(json_reply("apply", "beta")["downloaded"], 0);
}

TEST_F(WorkServerTest, VerifyReportsItsProgress) {
    publish("1.0.0");
    json_reply("apply");
    // Drops the events of "apply", so that the first one left is the first of "verify".
    events.clear();
    EXPECT_EQ(json_reply("verify")["version"], "1.0.0");
    ASSERT_GE(events.size(), 2u);
    // The total is 600000 + 5 + 17 = 600022 bytes, counted from 0 up to exactly that; verifying
    // fetches nothing, so `downloaded` stays 0.
    EXPECT_EQ(events.front(),
              R"(progress {"phase":"Проверяем файлы","done":0,"total":600022,"downloaded":0,"reused":0})");
    EXPECT_EQ(events.back(),
              R"(progress {"phase":"Проверяем файлы","done":600022,"total":600022,"downloaded":0,"reused":0})");
}

// A folder the player chose gives its blocks to that one "apply": the game
// published from it is installed without a download, and the folder is
// left as it was.
TEST_F(WorkServerTest, ApplyTakesBlocksFromTheChosenFolder) {
    publish("1.0.0");
    // The directory that `publish` built the release from, so it holds every byte of the game.
    fs::path folder = root / "game-1.0.0";
    auto before = test::read_file(folder / "data/world.pak");
    auto done = work(Arguments{"apply", "stable", std::nullopt, std::nullopt, folder}, host, settings);
    ASSERT_TRUE(done) << done.error().text();
    auto installed = nlohmann::json::parse(*done);
    EXPECT_EQ(installed["version"], "1.0.0");
    EXPECT_EQ(installed["downloaded"], 0);
    EXPECT_EQ(test::read_file(folder / "data/world.pak"), before);
}

TEST_F(WorkServerTest, ApplyRefusesANewerInstalledVersion) {
    publish("2.0.0");
    json_reply("apply");
    // The catalogue now offers less than what is installed, which the default `Replace::newer` is
    // not meant for.
    publish("1.0.0", "stable", publish::Replace::any);
    EXPECT_EQ(reply("apply"), "error: Установлена более новая версия");
    // The event names the installed 2.0.0, not the refused 1.0.0.
    EXPECT_EQ(queued_kinds().back(), "install_error:2.0.0:");
}

TEST_F(WorkServerTest, PauseStopsApplyWithoutAnErrorEventAndTheNextApplyResumes) {
    EXPECT_EQ(reply("pause"), "null") << "a pause with nothing installing";
    publish("1.0.0");
    host.emit = [this](std::string_view, std::string payload) {
        // Pauses from inside the running "apply", at the first event whose `downloaded` is no
        // longer 0. By then something has been fetched, so there is progress to resume from.
        if (payload.find("\"downloaded\":0,") == std::string::npos) (void)work("pause", "", host, settings);
    };
    EXPECT_EQ(reply("apply"), "error: На паузе. Загрузка продолжится с сохранённого блока.");
    EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"launcher::"})) << "no install_error after a pause";

    std::uint64_t last_run = 0;
    host.emit = [&](std::string_view, std::string payload) {
        last_run = nlohmann::json::parse(payload)["downloaded"].get<std::uint64_t>();
    };
    // The pause was set during the last run and must not stop this one: a new "apply" goes on in
    // spite of it.
    auto resumed = json_reply("apply");
    EXPECT_EQ(resumed["installed"], true);
    EXPECT_LT(last_run, 600000u) << "blocks written before the pause stay";
    // The old callback would go on writing to `last_run` during the beta install and spoil the
    // last comparison below.
    host.emit = [](std::string_view, std::string) {};
    // The same game installed in one run costs what the paused and the
    // resumed run cost together: the reply counts every run. Stable goes
    // first, or beta would take every block from it.
    fs::remove_all(data / "games/stable");
    publish("1.0.0", "beta");
    auto whole = json_reply("apply", "beta");
    EXPECT_EQ(resumed["downloaded"], whole["downloaded"]);
    // Events count the bytes of the current run alone, while the reply adds those fetched before
    // the pause, so it must be the larger.
    EXPECT_GT(resumed["downloaded"].get<std::uint64_t>(), last_run);
}

} // namespace
} // namespace talvenor
