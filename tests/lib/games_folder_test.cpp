/*
 * Checks where games are kept, how a choice of folder is recorded under the data folder, and when
 * a chosen folder counts as available. Saving writes a small JSON record; reading it back gives
 * the path and whether it differs from the default place. That flag then decides availability: the
 * default folder may still be missing, while a chosen one has to show that it is really the games
 * folder. Each test works in its own temporary root.
 */
#include "lib/channel/games_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "support/fixtures.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

class GamesFolderTest : public ::testing::Test {
protected:
    test::TempDir root;
    // Built from root, so it has to be declared after it.
    fs::path data = root / "data";
    void SetUp() override { fs::create_directories(data); }
};

TEST_F(GamesFolderTest, RecordNamesTheChoiceAndItsAbsenceTheDefault) {
    auto folder = read_games_folder(data);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->path, data / "games");
    EXPECT_FALSE(folder->chosen);

    // The folder does not exist and need not. The path is stored in normal form, without the "./"
    // and the slash at the end.
    ASSERT_TRUE(save_games_folder(data, root / "disk/./Игры/"));
    EXPECT_EQ(test::read_file(data / GAMES_RECORD), "{\"path\":\"" + (root / "disk/Игры").string() + "\"}");
    struct stat info {};
    ASSERT_EQ(::stat((data / GAMES_RECORD).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "written by the atomic writer";
    folder = read_games_folder(data);
    EXPECT_EQ(folder->path, root / "disk/Игры");
    EXPECT_TRUE(folder->chosen);

    // Back at the default place, the record names it and it is the default again.
    ASSERT_TRUE(save_games_folder(data, data / "games"));
    EXPECT_FALSE(read_games_folder(data)->chosen);
}

TEST_F(GamesFolderTest, RefusesWhatCannotBeStoredOrRead) {
    // A path must be absolute, and it must be valid UTF-8, since it is stored as JSON text; the
    // bytes 0xff and 0xfe cannot occur there.
    for (const char* path : {"relative/games", "/games/\xff\xfe"}) {
        auto saved = save_games_folder(data, path);
        EXPECT_FALSE(saved) << path;
        if (saved) continue;
        EXPECT_EQ(saved.error().text(), std::string("Недопустимое имя папки: ") + path) << path;
    }
    EXPECT_FALSE(fs::exists(data / GAMES_RECORD));

    // A record that is there but cannot be used is an error. It does not fall back to the default
    // folder, as a missing record does.
    for (const char* text : {"", "[]", "{}", R"({"path":1})", R"({"path":"games"})", R"({"path":"/a")"}) {
        test::write_file(data / GAMES_RECORD, text);
        auto folder = read_games_folder(data);
        EXPECT_FALSE(folder) << text;
        if (folder) continue;
        EXPECT_EQ(folder.error().text(), "Повреждён файл " + (data / GAMES_RECORD).string()) << text;
    }
}

TEST_F(GamesFolderTest, ChosenFolderIsAvailableOnlyWithItsMarkOrAChannel) {
    fs::path disk = root / "disk";
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool chosen;
        bool available;
    };
    // Existing is not enough for a chosen folder: when its disk is not mounted, the mount point is
    // still there as an empty folder. The mark, or a channel's folder inside, tells the two apart.
    const Case cases[] = {
        {"default, not made yet", [](const fs::path&) {}, false, true},
        {"chosen, missing", [](const fs::path&) {}, true, false},
        {"chosen, an empty mount point", [](const fs::path& d) { fs::create_directories(d); }, true, false},
        {"chosen, a file", [](const fs::path& d) { test::write_file(d, ""); }, true, false},
        {"chosen, marked",
         [](const fs::path& d) {
             fs::create_directories(d);
             ASSERT_TRUE(mark_games_folder(d));
         },
         true, true},
        {"chosen, with a channel", [](const fs::path& d) { fs::create_directories(d / "beta"); }, true, true},
    };
    for (const auto& c : cases) {
        fs::remove_all(disk);
        c.make(disk);
        EXPECT_EQ(folder_available(GamesFolder{disk, c.chosen}), c.available) << c.name;
    }
    EXPECT_EQ(unavailable_folder(disk).text(), "Папка игры недоступна: " + disk.string());
}

} // namespace
} // namespace talvenor
