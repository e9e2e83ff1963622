/*
 * Moves a small installed game between folders with move_games(), and finishes or undoes
 * interrupted moves with resume_move(), on real directories under a temporary root. The tests tell
 * a rename within one file system from a copy to another, and pair success with expect_only_at()
 * and a refused or undone move with expect_unmoved(). Table cases run one after another on the
 * same tree, so each has to leave the games whole for the next. Cases that need a second file
 * system are skipped where a scratch mount cannot be made.
 */
#include "lib/channel/move.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "base/files.h"
#include "lib/channel/games_folder.h"
#include "lib/channel/state.h"
#include "support/fixtures.h"
#include "support/installed.h"
#include "support/scratch_mount.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// Returns a zeroed struct after a failed stat, because a function with a result cannot use ASSERT;
// the failure is still recorded with the path. The word struct is needed, as a function named stat
// exists too.
struct stat stat_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

// Two channels in the default folder: "stable" with a current and a previous
// version and an unfinished download beside them, "beta" with one version.
class MoveTest : public ::testing::Test {
protected:
    // Declared first: data and games are built from it in declaration order, and it is destroyed
    // after them.
    test::TempDir root;
    fs::path data = root / "data";
    fs::path games = data / "games";
    std::vector<Progress> reports;
    // Accepts each report and keeps a copy. A reporter that returns an Error instead makes the
    // move fail, which the undo tests use.
    Reporter report = [this](const Progress& p) -> Result<void> {
        reports.push_back(p);
        return {};
    };

    void SetUp() override {
        test::install_fixture(games / "stable", "stable", "1.1.0", "1.0.0", 1);
        test::install_fixture(games / "beta", "beta", "1.2.0", std::nullopt, 5);
        // expect_only_at() builds the same text again from 70000 and 9, so the two places must
        // change together.
        test::write_file(games / "stable/.1.3.0.partial/data/world.pak", test::seeded_text(70000, 9));
        test::write_file(games / "stable/staging.sha256", std::string(64, 'a'));
    }

    // The game is whole at `folder`, the record names it, and nothing is
    // left at `old` but the folder itself when it is the player's.
    void expect_only_at(const fs::path& folder, const fs::path& old) {
        EXPECT_EQ(read_games_folder(data)->path, folder);
        for (const char* channel : CHANNELS) {
            EXPECT_EQ(test::check_installed(folder / channel), "") << channel;
            EXPECT_FALSE(fs::exists(old / channel)) << old / channel;
        }
        // The unfinished download belongs to no installed version, so it is compared on its own.
        EXPECT_EQ(test::read_file(folder / "stable/.1.3.0.partial/data/world.pak"), test::seeded_text(70000, 9));
        // The mask drops the file type bits. A copy that lost the mode would leave a game that
        // cannot be started.
        EXPECT_EQ(stat_of(folder / "stable/1.1.0/talvenor.x86_64").st_mode & 0777, 0755u);
        // Neither the mark nor the journal may outlive a finished move: the old folder no longer
        // holds the games, and there is nothing left to resume.
        EXPECT_FALSE(fs::exists(old / GAMES_MARK));
        EXPECT_FALSE(fs::exists(data / MOVE_JOURNAL));
    }

    // Progress like an install's: one phase, counts that only grow, to the total.
    void expect_progress() {
        // Has to be an ASSERT, as front() on an empty vector below is undefined.
        ASSERT_FALSE(reports.empty());
        std::uint64_t done = 0;
        for (const Progress& p : reports) {
            EXPECT_EQ(p.phase, MOVE_PHASE);
            // Equal counts in a row are allowed; a count that falls is not.
            EXPECT_GE(p.done, done);
            EXPECT_EQ(p.total, reports.front().total);
            done = p.done;
        }
        EXPECT_EQ(done, reports.front().total);
        EXPECT_GT(done, 9 * MIB) << "three versions of a bit over 3 MiB";
        // Emptied so that the way back in the same test is judged alone: its counts start again
        // from zero and would otherwise look like a fall.
        reports.clear();
    }

    // Fits tests that have saved no folder: the fixture writes no record, so a record here could
    // come only from the move. The target must hold no channel of its own beforehand.
    void expect_unmoved(const fs::path& target, const std::string& why) {
        SCOPED_TRACE(why);
        EXPECT_FALSE(fs::exists(data / GAMES_RECORD));
        EXPECT_FALSE(fs::exists(data / MOVE_JOURNAL));
        for (const char* channel : CHANNELS) {
            EXPECT_EQ(test::check_installed(games / channel), "") << channel;
            EXPECT_FALSE(fs::exists(target / channel)) << target / channel;
        }
        EXPECT_FALSE(fs::exists(target / GAMES_MARK));
    }
};

TEST_F(MoveTest, OnOneFileSystemRenamesAndBackAgain) {
    fs::path other = root / "other";
    fs::create_directories(other);
    // Taken before the move, since a rename keeps the inode number and a copy would get another.
    ino_t inode = stat_of(games / "stable/1.1.0/data/world.pak").st_ino;

    ASSERT_TRUE(move_games(data, other, report));
    expect_only_at(other, games);
    EXPECT_FALSE(fs::exists(games)) << "the default folder goes when empty";
    EXPECT_EQ(stat_of(other / "stable/1.1.0/data/world.pak").st_ino, inode) << "renamed, not copied";
    expect_progress();

    // The first move removed the default folder, yet it is accepted as a target. Any other missing
    // folder is refused, as the "missing" case of RefusesAndChangesNothing shows.
    ASSERT_TRUE(move_games(data, games, report)) << "back to the default folder, which is made again";
    expect_only_at(games, other);
    EXPECT_TRUE(fs::is_directory(other)) << "the player's folder stays";
    expect_progress();
}

TEST_F(MoveTest, AcrossFileSystemsCopiesAndBackAgain) {
    if (auto reason = test::ScratchMount::unavailable()) GTEST_SKIP() << "no second file system: " << *reason;
    test::ScratchMount disk(root / "disk", 64 * MIB);
    fs::path target = disk.path() / "Игры";
    // Made after the mount, so that the folder lies on the second file system and not under its
    // mount point.
    fs::create_directories(target);

    ASSERT_TRUE(move_games(data, target, report));
    expect_only_at(target, games);
    // Differing device numbers prove that the target really is another file system, where a rename
    // cannot work and the files must be copied.
    EXPECT_NE(stat_of(target / "stable/1.1.0/data/world.pak").st_dev, stat_of(root.path()).st_dev);
    EXPECT_TRUE(fs::exists(target / GAMES_MARK));
    expect_progress();

    ASSERT_TRUE(move_games(data, games, report));
    expect_only_at(games, target);
    expect_progress();
}

TEST_F(MoveTest, RefusesAndChangesNothing) {
    std::optional<std::string> no_mount = test::ScratchMount::unavailable();
    fs::path file = root / "file";
    test::write_file(file, "");
    fs::path taken = root / "taken";
    test::install_fixture(taken / "stable", "stable", "1.0.0", std::nullopt, 20, 1000);
    fs::path nested = games / "inner";
    fs::create_directories(nested);
    // Declared outside the loop so that the mounts last through all the cases, and left empty
    // where mounting is not possible.
    std::optional<test::ScratchMount> read_only, small;
    if (!no_mount) {
        read_only.emplace(root / "ro", MIB, test::ScratchMount::Access::read_only);
        // The size given here is the "свободно 8.0 МиБ" of the expected error.
        small.emplace(root / "small", 8 * MIB);
    }

    struct Case {
        const char* name;
        fs::path target;
        std::string error;
        bool needs_mount = false;
    };
    const Case cases[] = {
        {"missing", root / "nowhere", "Папка не найдена: " + (root / "nowhere").string()},
        {"a file", file, "Папка не найдена: " + file.string()},
        {"inside the games folder", nested, "Выбранная папка находится внутри папки игры"},
        {"holding the games folder", data, "Папка игры находится внутри выбранной папки"},
        {"holding a game", taken, "В выбранной папке уже есть игра: " + (taken / "stable").string()},
        {"read-only", root / "ro", "Нет прав на запись в папку: " + (root / "ro").string() + ": Read-only file system",
         true},
        {"too small", root / "small", "Недостаточно места: нужно 25.2 МиБ, свободно 8.0 МиБ", true},
    };
    for (const auto& c : cases) {
        // Passes over this one case and goes on. GTEST_SKIP would end the whole test, along with
        // the cases that need no mount.
        if (c.needs_mount && no_mount) {
            std::printf("skipped \"%s\": %s\n", c.name, no_mount->c_str());
            continue;
        }
        auto moved = move_games(data, c.target, report);
        EXPECT_FALSE(moved) << c.name;
        if (moved) continue;
        EXPECT_EQ(moved.error().text(), c.error) << c.name;
        // The taken folder has a "stable" of its own, which expect_unmoved() would count as a
        // leftover; its content is checked after the loop instead.
        if (c.target != taken && c.target != data) expect_unmoved(c.target, c.name);
    }
    EXPECT_EQ(test::check_installed(taken / "stable"), "");
    // Nothing clears the reports in the loop, so this holds for all the cases: a refusal comes
    // before the first report.
    EXPECT_TRUE(reports.empty());

    // Held until the test ends. One busy channel, here the second, is enough to refuse the whole
    // move before "stable" is touched.
    auto held = lock(games / "beta");
    ASSERT_TRUE(held);
    fs::create_directories(root / "free");
    auto busy = move_games(data, root / "free", report);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Лаунчер уже занят");
    expect_unmoved(root / "free", "busy");
}

TEST_F(MoveTest, StoppedOrFailedMoveIsUndone) {
    std::optional<std::string> no_mount = test::ScratchMount::unavailable();
    std::optional<test::ScratchMount> disk;
    if (!no_mount) disk.emplace(root / "disk", 64 * MIB);
    fs::create_directories(root / "other");

    struct Case {
        const char* name;
        bool across;
        // Counted from 1: with 4, three reports succeed and the fourth returns the error. With 0
        // none fails, as the counter is raised before it is compared.
        int stop_at;          // the report that fails, 0 for none
        bool corrupt = false; // a byte of the current version is changed first
        std::string error;
    };
    const Case cases[] = {
        {"renaming, stopped at once", false, 1, false, "Не удалось перенести игру: стоп"},
        {"renaming, stopped half-way", false, 4, false, "Не удалось перенести игру: стоп"},
        {"copying, stopped in a file", true, 3, false, "Не удалось перенести игру: стоп"},
        {"copying, stopped in the second channel", true, 20, false, "Не удалось перенести игру: стоп"},
        {"copying a damaged file", true, 0, true, "Не удалось перенести игру: Повреждён файл data/world.pak"},
    };
    for (const auto& c : cases) {
        if (c.across && no_mount) {
            std::printf("skipped \"%s\": no second file system: %s\n", c.name, no_mount->c_str());
            continue;
        }
        // disk has a value here, because cases across file systems were skipped above when there
        // is no mount.
        fs::path target = c.across ? disk->path() : root / "other";
        fs::path pak = games / "stable/1.1.0/data/world.pak";
        std::string original = test::read_file(pak);
        if (c.corrupt) {
            std::string changed = original;
            // Flips one bit in the middle of the file. Its size stays the same, so only a check of
            // the content can notice the damage.
            changed[changed.size() / 2] ^= 1;
            test::write_file(pak, changed);
        }
        int seen = 0;
        auto moved = move_games(data, target, [&](const Progress&) -> Result<void> {
            if (++seen == c.stop_at) return Error("стоп");
            return {};
        });
        EXPECT_FALSE(moved) << c.name;
        if (!moved) {
            EXPECT_EQ(moved.error().text(), c.error) << c.name;
        }
        // Put back before expect_unmoved(), which wants the source whole; the damage was the
        // test's own and is not for the undo to repair.
        if (c.corrupt) test::write_file(pak, original);
        expect_unmoved(target, c.name);
    }
}

// A target whose channel directory was there before the move, holding only
// its lock and a file of the user's: the undo takes out what the move put
// there and leaves the rest, the other process's lock included.
TEST_F(MoveTest, AnUndoneMoveRemovesOnlyWhatItMade) {
    struct Case {
        const char* name;
        bool held;   // another process holds the target's lock
        int stop_at; // the report that fails, 0 for none
        std::string error;
    };
    // The first case fails without a failing report: the move also needs the lock of the target's
    // channel, which is held. The second gets that lock and is stopped at the fourth report.
    const Case cases[] = {
        {"target busy", true, 0, "Не удалось перенести игру: Лаунчер уже занят: Resource temporarily unavailable"},
        {"stopped half-way", false, 4, "Не удалось перенести игру: стоп"},
    };
    fs::path target = root / "other";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh target, so nothing the previous one left can hide or cause
        // a failure.
        fs::remove_all(target);
        test::write_file(target / "stable/.tmpAbCdEf/notes", "мои заметки");
        std::optional<Lock> other;
        // Both branches leave update.lock in the folder. With a busy target the lock lives in
        // `other` to the end of the pass; otherwise it is released at once, when the temporary
        // result dies.
        if (c.held) other.emplace(*lock(target / "stable"));
        else ASSERT_TRUE(lock(target / "stable"));
        int seen = 0;
        auto moved = move_games(data, target, [&](const Progress&) -> Result<void> {
            if (++seen == c.stop_at) return Error("стоп");
            return {};
        });
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text(), c.error);
        EXPECT_EQ(test::read_file(target / "stable/.tmpAbCdEf/notes"), "мои заметки");
        EXPECT_TRUE(fs::exists(target / "stable/update.lock"));
        // The two entries are .tmpAbCdEf and update.lock; a third would be something the undo
        // forgot.
        EXPECT_EQ(std::distance(fs::directory_iterator(target / "stable"), fs::directory_iterator()), 2);
        EXPECT_FALSE(fs::exists(target / "beta"));
        EXPECT_FALSE(fs::exists(target / GAMES_MARK));
        EXPECT_FALSE(fs::exists(data / MOVE_JOURNAL));
        EXPECT_FALSE(fs::exists(data / GAMES_RECORD));
        for (const char* channel : CHANNELS) EXPECT_EQ(test::check_installed(games / channel), "") << channel;
        if (other) {
            // Also catches an undo that deletes the lock file: a new file in its place could be
            // locked even while the old one is still held.
            EXPECT_FALSE(lock(target / "stable")) << "still the other process's";
        }
    }
}

// A journal whose other folder is on a disk that is not plugged in: nothing
// may be made at its empty mount point, and only renames wait for it.
TEST_F(MoveTest, ResumeLeavesAMissingDiskAlone) {
    fs::path card = root / "media/card"; // an empty mount point
    // Writes the JSON by hand without escaping, so the paths must hold no quotes or backslashes.
    auto journal = [&](const fs::path& from, const fs::path& to, const char* mode) {
        test::write_file(data / MOVE_JOURNAL, "{\"from\":\"" + from.string() + "\",\"to\":\"" + to.string() +
                                                  "\",\"mode\":\"" + mode + "\"}");
    };
    struct Case {
        const char* name;
        fs::path from, to;
        const char* mode;
        // The folder on record when the move is resumed. Where it equals `to`, the move had
        // finished and only the old place was left to clear; where it equals `from`, the move is
        // to be undone.
        fs::path record;
        bool kept; // the journal waits for the disk
    };
    // Only the last case waits. Its rename may have left channels in `to` that belong back on the
    // card, while the others have nothing that must be brought back from the missing disk.
    const Case cases[] = {
        {"finished, the old disk is gone", card, games, "copy", games, false},
        {"undone copy, the new disk is gone", games, card, "copy", games, false},
        {"undone rename that had not begun", games, card, "rename", games, false},
        {"undone, the games folder itself is gone", card, games, "rename", card, true},
    };
    for (const auto& c : cases) {
        fs::create_directories(card);
        auto saved = save_games_folder(data, c.record);
        EXPECT_TRUE(saved) << c.name;
        if (!saved) continue;
        journal(c.from, c.to, c.mode);
        // Succeeds even when the journal is kept: a disk that is not plugged in is no error at
        // this point.
        EXPECT_TRUE(resume_move(data)) << c.name;
        EXPECT_EQ(fs::exists(data / MOVE_JOURNAL), c.kept) << c.name;
        EXPECT_TRUE(fs::is_empty(card)) << c.name;
        EXPECT_EQ(test::check_installed(games / "stable"), "") << c.name;
        if (c.kept) {
            // As long as the journal waits, a new move is refused too. The error names the
            // unreachable games folder, although this target, which contains it, would be refused
            // anyway.
            auto refused = move_games(data, root.path(), report);
            EXPECT_FALSE(refused) << c.name;
            if (!refused) {
                EXPECT_EQ(refused.error().text(), "Папка игры недоступна: " + card.string()) << c.name;
            }
        }
    }
}

// A journal is read strictly: one that could make an undo delete what the
// move did not make is refused rather than followed.
TEST_F(MoveTest, ResumeRefusesADamagedJournal) {
    fs::path card = root / "media/card";
    fs::create_directories(card);
    // The record names the journal's `to`, so an accepted journal describes a finished move from
    // the empty card, and following it must leave the games alone.
    ASSERT_TRUE(save_games_folder(data, games));
    std::string from = "\"from\":\"" + card.string() + "\"", to = "\"to\":\"" + games.string() + "\"";
    std::string paths = from + "," + to + ",\"mode\":\"copy\"";
    struct Case {
        const char* name;
        std::string journal;
        bool read;
    };
    // A missing `made` and unknown keys are accepted. Once `made` is present it must be a list of
    // strings, each a name that a move can create: "beta" and the mark pass, "saves" does not.
    const Case cases[] = {
        {"an earlier launcher's, without made", "{" + paths + "}", true},
        {"what it made, other keys ignored", "{" + paths + ",\"made\":[\"beta\",\"" + GAMES_MARK + "\"],\"x\":[1]}",
         true},
        {"made nothing", "{" + paths + ",\"made\":[]}", true},
        {"not JSON", "{" + paths, false},
        {"a relative folder", "{\"from\":\"media/card\"," + to + ",\"mode\":\"copy\"}", false},
        {"the same folder twice", "{" + from + ",\"to\":\"" + card.string() + "\",\"mode\":\"copy\"}", false},
        {"an unknown mode", "{" + from + "," + to + ",\"mode\":\"link\"}", false},
        {"no mode", "{" + from + "," + to + "}", false},
        {"made not a list", "{" + paths + ",\"made\":\"beta\"}", false},
        {"made holding a number", "{" + paths + ",\"made\":[\"beta\",1]}", false},
        {"made naming what a move never makes", "{" + paths + ",\"made\":[\"beta\",\"saves\"]}", false},
    };
    for (const auto& c : cases) {
        // Written anew for each case, since an accepted journal is gone by now and a refused one
        // is still there.
        test::write_file(data / MOVE_JOURNAL, c.journal);
        auto resumed = resume_move(data);
        EXPECT_EQ(resumed ? "" : resumed.error().text(),
                  c.read ? "" : "Повреждён файл " + (data / MOVE_JOURNAL).string())
            << c.name;
        // A refused journal stays on disk and an accepted one is removed once followed.
        EXPECT_EQ(fs::exists(data / MOVE_JOURNAL), !c.read) << c.name;
        EXPECT_EQ(test::check_installed(games / "stable"), "") << c.name;
    }
}

TEST_F(MoveTest, WithTheOldFolderGoneOnlyTheChoiceChanges) {
    fs::path gone = root / "gone";
    ASSERT_TRUE(save_games_folder(data, gone));
    // The disk that held the game is mounted elsewhere now.
    fs::path found = root / "found";
    test::install_fixture(found / "stable", "stable", "1.0.0", std::nullopt, 30, 1000);

    // The target already holds a game, which is refused while the old folder exists. With the old
    // folder gone there is nothing to move, and that game is taken over as it is.
    ASSERT_TRUE(move_games(data, found, report));
    EXPECT_EQ(read_games_folder(data)->path, found);
    EXPECT_EQ(test::check_installed(found / "stable"), "");
    EXPECT_TRUE(fs::exists(found / GAMES_MARK));
    EXPECT_FALSE(fs::exists(gone)) << "nothing is made at the missing place";
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(test::check_installed(games / "stable"), "") << "the default folder is not touched";

    // As fs::path values, "found/" and "found" are not equal, so this needs more than a plain
    // comparison with the record. Taken for a new target, the folder would be one that already
    // holds a game.
    ASSERT_TRUE(move_games(data, root / "found/", report)) << "the same folder again is nothing to do";
    EXPECT_TRUE(reports.empty());
}

} // namespace
} // namespace talvenor
