/*
 * Checks the small state file that names a channel's versions, and the file helpers beneath it.
 * The State tests go through load, commit and rollback in temporary directories and compare both
 * the object and the bytes on disk. The Files tests cover the exclusive lock and the saving of a
 * file, mainly what is left behind when they meet a link, a second holder or a failure.
 */
#include "lib/channel/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "support/fixtures.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

TEST(State, LoadsNamesAndRefusesThoseThatLeaveTheDirectory) {
    struct Case {
        const char* name;
        std::string json;
        const char* error;
    };
    // An empty error means that load succeeds. A repair tag may be empty but may not hold a slash,
    // since the version is also used as a directory name. A null or absent key is accepted, while
    // a repeated key is refused instead of letting one of the values win.
    const Case cases[] = {
        {"all three", R"({"current":"1.4.2","previous":"1.4.1","newest":"1.4.2"})", ""},
        {"repair tag", R"({"current":"1.4.2-repair-Ab12cd"})", ""},
        {"empty tag", R"({"current":"1.4.2-repair-"})", ""},
        {"missing keys and extra keys", R"({"extra":[{"a":1}],"newest":null})", ""},
        {"slash in tag", R"({"current":"1.4.2-repair-a/b"})", "Некорректный каталог"},
        {"parent directory", R"({"previous":"../1.4.2"})", "Неизвестный формат версии"},
        {"bad newest", R"({"newest":"1.2"})", "Неизвестный формат версии"},
        {"repeated key", R"({"current":"1.0.0","current":"1.0.1"})", "duplicate field `current`"},
        {"number", R"({"current":1})", "`current`: invalid type: integer `1`, expected a string or null"},
        {"not JSON", "{", "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::write_file(dir / "state.json", c.json);
        auto state = State::load(dir.path());
        if (*c.error == '\0') {
            EXPECT_TRUE(state) << c.name << ": " << state.error().text();
        } else {
            EXPECT_FALSE(state) << c.name;
            if (!state) {
                // rfind with position 0 matches only at the start, so a row can give just the
                // beginning of a message, as the JSON parser row does.
                EXPECT_EQ(state.error().text().rfind(c.error, 0), 0u) << c.name << ": " << state.error().text();
            }
        }
    }
}

TEST(State, NoFileIsAnEmptyStateAndCommitWritesTheFixedForm) {
    test::TempDir dir;
    auto empty = State::load(dir.path());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, State{});

    State state{"1.4.2", std::nullopt, std::nullopt};
    ASSERT_TRUE(state.commit(dir.path()));
    // Absent versions are written as null and the keys keep this order, so the comparison is byte
    // for byte.
    EXPECT_EQ(test::read_file(dir / "state.json"), R"({"current":"1.4.2","previous":null,"newest":null})");
    struct stat st;
    ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
    // Only the permission bits are compared: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*State::load(dir.path()), state);
}

TEST(State, RollbackSwapsOnlyWhenThePreviousDirectoryExists) {
    test::TempDir dir;
    State state{"1.1.0", "1.0.0", "1.1.0"};
    ASSERT_TRUE(state.commit(dir.path()));
    std::string before = test::read_file(dir / "state.json");
    // No 1.0.0 directory exists yet, so rollback must fail and leave the saved file as it was.
    EXPECT_EQ(state.rollback(dir.path()).error().text(), "Нет предыдущей версии");
    EXPECT_EQ(test::read_file(dir / "state.json"), before);

    fs::create_directory(dir / "1.0.0");
    ASSERT_TRUE(state.rollback(dir.path()));
    // Current and previous trade places, while newest stays at 1.1.0. The loaded copy below
    // matches as well, so rollback saves its result without a separate commit.
    EXPECT_EQ(state, (State{"1.0.0", "1.1.0", "1.1.0"}));
    EXPECT_EQ(*State::load(dir.path()), state);

    // With no current version there is nothing to put in the previous slot, so it ends up empty.
    State only_previous{std::nullopt, "1.0.0", std::nullopt};
    ASSERT_TRUE(only_previous.rollback(dir.path()));
    EXPECT_EQ(only_previous, (State{"1.0.0", std::nullopt, std::nullopt}));
}

TEST(Files, LockIsExclusiveEvenWithinOneProcess) {
    test::TempDir dir;
    {
        // The directory does not exist yet, so lock has to create the path itself. The braces
        // matter: first must be destroyed before the last attempt below can succeed.
        auto first = lock(dir / "games/stable");
        ASSERT_TRUE(first) << first.error().text();
        // A POSIX record lock belongs to the process and would be granted here a second time, so
        // this pins down a lock that also excludes holders inside one process.
        auto second = lock(dir / "games/stable");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().text(), "Лаунчер уже занят: Resource temporarily unavailable");
    }
    EXPECT_TRUE(lock(dir / "games/stable"));
}

// A link in the lock file's place would have the lock truncate what it
// points at; it counts as no lock file, and the lock still excludes.
TEST(Files, LockNeverFollowsALinkInItsPlace) {
    struct Case {
        const char* name;
        bool dangling;
    };
    const Case cases[] = {{"a link to another file", false}, {"a link to nothing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::path channel = dir / "games/stable";
        fs::create_directories(channel);
        fs::path target = dir / "precious";
        if (!c.dangling) test::write_file(target, "not the launcher's");
        fs::create_symlink(target, channel / "update.lock");

        auto held = lock(channel);
        ASSERT_TRUE(held) << held.error().text();
        EXPECT_FALSE(fs::is_symlink(channel / "update.lock"));
        EXPECT_TRUE(fs::is_regular_file(channel / "update.lock"));
        if (c.dangling) {
            // Opening through a dangling link with the create flag would make the target, so its
            // absence shows that the link was replaced and not followed.
            EXPECT_FALSE(fs::exists(target));
        } else {
            EXPECT_EQ(test::read_file(target), "not the launcher's");
        }
        // held is still in scope, so the new regular file must really carry the lock.
        EXPECT_FALSE(lock(channel));
    }
}

TEST(Files, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
    test::TempDir dir;
    ASSERT_TRUE(save(dir / "f.json", "old"));
    fs::create_directory(dir / "target-is-dir");
    test::write_file(dir / "target-is-dir/x", "");
    // A file cannot be renamed over a directory, so this save fails at its target; the next one
    // fails because the parent directory is missing.
    EXPECT_FALSE(save(dir / "target-is-dir", "new"));
    EXPECT_FALSE(save(dir / "missing/f.json", "new"));
    EXPECT_EQ(test::read_file(dir / "f.json"), "old");
    // Temporary files are recognised by their .tmp prefix; none may remain beside the targets
    // after the failed saves.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind(".tmp", 0), 0u) << entry.path();
}

} // namespace
} // namespace talvenor
