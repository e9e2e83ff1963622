/*
 * Publishes small made-up games to a folder served by nginx, installs them into a temporary
 * channel folder, and checks what was downloaded, what was reused and what is left on disk.
 * publish() turns a Game into a signed release, run() installs it through a new feed, and
 * current() reads from the saved state which folder is in use. Tests interrupt or disturb an
 * install through its report callback, since an error returned there stops the run. Many checks
 * compare byte counts, both those the installer reports and those nginx served, so the fixed seeds
 * of the game content matter.
 */
#include "lib/install/install.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <set>

#include "lib/catalogue/feed.h"
#include "lib/channel/state.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/installed.h"
#include "support/nginx.h"
#include "support/publishing.h"
#include "support/scratch_mount.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// A game of a few files with content the chunker cuts into many blocks.
struct Game {
    // File bytes by path relative to the game's folder.
    std::map<std::string, std::string> files;
    std::set<std::string> executables; // written with mode 0755
    void write(const fs::path& dir) const {
        for (const auto& [path, bytes] : files) {
            test::write_file(dir / path, bytes);
            // Set for every file, so the mode that gets published does not depend on the umask of
            // the test run.
            fs::permissions(dir / path, executables.contains(path) ? fs::perms(0755) : fs::perms(0644));
        }
    }
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // A failed stat gives 0, so a missing file fails a comparison with 0755 instead of ending the
    // test program.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The seeds are fixed, so two games made here share all their blocks, and a test that edits one
// file knows what is new. No file is listed as executable.
Game game_v1() {
    Game g;
    g.files["talvenor.x86_64"] = "#!/bin/sh\nexit 0\n";
    g.files["data/world.pak"] = test::seeded_text(3 << 20, 11);
    g.files["data/music.ogg"] = test::seeded_text(1 << 20, 12);
    g.files["readme.txt"] = "Талвенор";
    return g;
}

class InstallTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path server = root / "server";
    fs::path channel = root / "games/stable";
    publish::SecretKey key = test::test_key();
    // Optional because the folder it serves is made first, in SetUp. Declared after root, so it is
    // destroyed before the temporary folder goes.
    std::optional<test::Nginx> nginx;
    std::vector<Progress> reports;

    void SetUp() override {
        fs::create_directories(server);
        nginx.emplace(server);
    }

    Release publish(const Game& game, const std::string& version, publish::Replace replace = publish::Replace::newer,
                    const std::string& channel_name = "stable") {
        fs::path dir = root / ("game-" + channel_name + "-" + version);
        // Publishing a version again starts from an empty folder, so files dropped from the game
        // do not linger in the release.
        fs::remove_all(dir);
        game.write(dir);
        publish::PublishOptions options;
        options.replace = replace;
        return test::make_release(dir, server, {version, channel_name, "linux", "Обновление", "Заметки"}, key, options)
            .release;
    }

    Feed feed() {
        auto f = Feed::create(nginx->url(), test::test_key_hex());
        // Throws because an ASSERT cannot be used in a function that returns a value; gtest
        // reports the exception as a failure of the test.
        if (!f) throw std::runtime_error(f.error().text());
        return std::move(*f);
    }

    // Installs a release into the channel, or into `into` if given. Each call makes its own feed.
    // Without a reporter, the progress is collected in `reports` and the install is never stopped.
    // `source` is a folder to take blocks from, often the current version.
    Result<Progress> run(const Release& release, std::optional<fs::path> source = std::nullopt, Reporter report = {},
                         InstallOptions options = {}, std::optional<fs::path> into = std::nullopt) {
        Feed f = feed();
        if (!report)
            report = [&](const Progress& p) -> Result<void> {
                reports.push_back(p);
                return {};
            };
        return install(into.value_or(channel), source, f, PackedRelease::pack(Release(release)), report, options);
    }

    // Loads the state from disk on each call, so the answer changes after a run that switched
    // versions. A state that cannot be loaded and one with nothing installed both give nullopt.
    std::optional<fs::path> current() {
        auto s = State::load(channel);
        if (!s || !s->current) return std::nullopt;
        return channel / *s->current;
    }
};

TEST_F(InstallTest, FreshInstallDownloadsEverythingAndSwitchesAtomically) {
    Release r1 = publish(game_v1(), "1.0.0");
    auto done = run(r1);
    ASSERT_TRUE(done) << done.error().text();
    // With no earlier version and no source there is nothing to reuse, so all the bytes come from
    // the server.
    EXPECT_EQ(done->downloaded, done->total);
    EXPECT_EQ(done->reused, 0u);
    EXPECT_EQ(done->phase, "Проверяем установку");
    EXPECT_EQ(reports.front().phase, "Подготовка");

    EXPECT_EQ(*State::load(channel), (State{"1.0.0", std::nullopt, "1.0.0"}));
    EXPECT_TRUE(verify(channel / "1.0.0", r1));
    // The record beside the version's folder holds the same JSON that the release writes.
    EXPECT_EQ(test::read_file(channel / "1.0.0.json"), r1.write());
    EXPECT_FALSE(fs::exists(channel / ".1.0.0.partial"));
    struct stat st;
    // game_v1 lists no executables and so publishes this file with mode 0644, yet it is installed
    // as 0755: the game's program gets its bit without being flagged.
    ASSERT_EQ(::stat((channel / "1.0.0/talvenor.x86_64").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(InstallTest, UpdateReusesUnchangedBlocksAndKeepsTwoVersions) {
    Game g = game_v1();
    ASSERT_TRUE(run(publish(g, "1.0.0")));
    for (int v = 1; v <= 3; ++v) {
        // An edit in the middle of the large file: only its neighbourhood is new.
        g.files["data/world.pak"].replace(1500000, 4096, test::seeded_text(4096, 100 + v));
        Release r = publish(g, "1.0." + std::to_string(v));
        std::uint64_t before = nginx->body_bytes();
        auto done = run(r, current());
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_GT(done->reused, 0u);
        EXPECT_LT(done->downloaded, 2u << 20) << "only changed blocks are downloaded";
        // A lower bound measured at the server: it must have sent at least what the installer says
        // it downloaded.
        EXPECT_GE(nginx->body_bytes() - before, done->downloaded);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(channel)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // Of the four versions installed only the last two remain, each with its record, and no
    // staging folder is left behind.
    EXPECT_EQ(names, (std::vector<std::string>{"1.0.2", "1.0.2.json", "1.0.3", "1.0.3.json", "staging.sha256",
                                               "state.json", "update.lock"}));
}

TEST_F(InstallTest, FirstInstallBesideALauncherGameReusesItAndLeavesItAlone) {
    Game g = game_v1();
    fs::path beside = root / "beside";
    g.write(beside);
    g.files["readme.txt"] = "новая версия";
    Release r = publish(g, "1.0.0");
    auto done = run(r, beside);
    ASSERT_TRUE(done) << done.error().text();
    // The text is small enough to be a single block, so the download is exactly its size in bytes.
    // size() counts UTF-8 bytes, not letters: eleven letters of two bytes and a space make 23.
    EXPECT_EQ(done->downloaded, std::string("новая версия").size());
    EXPECT_EQ(done->reused, done->total - done->downloaded);
    EXPECT_EQ(test::read_file(beside / "readme.txt"), "Талвенор") << "the source is never written";
    EXPECT_EQ(current(), channel / "1.0.0");
}

TEST_F(InstallTest, RepairRebuildsFromIntactBlocksAndDownloadsOnlyDamage) {
    Release r = publish(game_v1(), "1.0.0");
    ASSERT_TRUE(run(r));
    auto intact = run(r, current());
    ASSERT_TRUE(intact) << intact.error().text();
    EXPECT_EQ(intact->downloaded, 0u);
    EXPECT_EQ(intact->reused, intact->total);
    auto s = *State::load(channel);
    // Installing the current version again is a repair. It is built in a new folder, with six
    // characters after the prefix, and the state switches to it; the folder used until now becomes
    // the previous version.
    EXPECT_EQ(s.current->rfind("1.0.0-repair-", 0), 0u);
    EXPECT_EQ(s.current->size(), std::string("1.0.0-repair-").size() + 6);
    EXPECT_EQ(s.previous, "1.0.0");

    // Damage one byte of the large file in the current version: the
    // previous one still holds that block.
    auto damage = [](const fs::path& file) {
        std::string bytes = test::read_file(file);
        // The file is 3 MiB long, so this offset lies well inside it. It is the same on each call,
        // so two damaged copies lack the same block.
        bytes[2000000] ^= 1;
        test::write_file(file, bytes);
    };
    // This damages the repaired folder alone; 1.0.0, now the previous version, is still whole and
    // can give the block.
    damage(*current() / "data/world.pak");
    auto from_previous = run(r, current());
    ASSERT_TRUE(from_previous) << from_previous.error().text();
    EXPECT_EQ(from_previous->downloaded, 0u);
    EXPECT_TRUE(verify(*current(), r));

    // The version damaged first is now the previous one: damaged in both
    // kept versions, only that block is downloaded.
    damage(*current() / "data/world.pak");
    auto repaired = run(r, current());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_GT(repaired->downloaded, 0u);
    EXPECT_LE(repaired->downloaded, 1u << 20) << "one block at most";
    EXPECT_TRUE(verify(*current(), r));
}

TEST_F(InstallTest, ExecutableFilesKeepTheirBitThroughInstallVerifyAndRepair) {
    Game g = game_v1();
    g.files["bin/helper.sh"] = "#!/bin/sh\necho helper\n";
    g.executables = {"bin/helper.sh", "talvenor.x86_64"};
    Release r = publish(g, "1.0.0");
    ASSERT_TRUE(run(r));
    EXPECT_EQ(mode_of(*current() / "bin/helper.sh"), 0755u);
    // The write bits depend on the installer, so just the executable ones are looked at.
    EXPECT_EQ(mode_of(*current() / "readme.txt") & 0111, 0u) << "only flagged files are executable";

    // The bytes stay right and only the mode changes. Verification must still call the file
    // damaged, and the repair needs no download because every block is there.
    ASSERT_EQ(::chmod((*current() / "bin/helper.sh").c_str(), 0644), 0);
    auto checked = verify(*current(), r);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "Повреждён файл bin/helper.sh");
    auto repaired = run(r, current());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(repaired->downloaded, 0u);
    EXPECT_EQ(mode_of(*current() / "bin/helper.sh"), 0755u);
    EXPECT_TRUE(verify(*current(), r));
}

TEST_F(InstallTest, ACorrectedTitleOfTheInstalledVersionOnlyRewritesItsRecord) {
    Release r = publish(game_v1(), "1.0.0");
    ASSERT_TRUE(run(r));
    // The files are the same as in the installed release; title and notes are all that differ.
    Release retitled = r;
    retitled.title = "Исправленный заголовок";
    retitled.notes = "Исправленные заметки";
    std::uint64_t before = nginx->body_bytes();
    auto done = run(retitled, current());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->downloaded, 0u);
    EXPECT_EQ(done->reused, 0u);
    // Nothing was downloaded or reused, yet the work counts as complete: bytes already in place
    // are counted in done alone.
    EXPECT_EQ(done->done, done->total);
    EXPECT_EQ(nginx->body_bytes(), before);
    // The state is as after the first install: no repair folder was made and there is no previous
    // version.
    EXPECT_EQ(*State::load(channel), (State{"1.0.0", std::nullopt, "1.0.0"}));
    EXPECT_EQ(test::read_file(channel / "1.0.0.json"), retitled.write());
    EXPECT_FALSE(fs::exists(channel / ".1.0.0.partial")) << "nothing is staged";

    // Damaged files are repaired all the same when the texts change too.
    test::write_file(*current() / "readme.txt", "испорчено");
    retitled.title = "Ещё раз";
    auto repaired = run(retitled, current());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_EQ(current()->filename().string().rfind("1.0.0-repair-", 0), 0u);
    EXPECT_TRUE(verify(*current(), retitled));
    EXPECT_EQ(test::read_file(*current() / "readme.txt"), "Талвенор");
}

TEST_F(InstallTest, PauseThenResumeDownloadsNoBlockTwice) {
    Release r = publish(game_v1(), "1.0.0");
    std::atomic<bool> paused{false};
    int downloads = 0;
    const char* pause_message = "paused";
    auto pausing = [&](const Progress& p) -> Result<void> {
        // Raises the flag on the third report that shows downloaded bytes, so some blocks are
        // already staged. The flag stays up, and any report after that is refused too.
        if (p.downloaded > 0 && ++downloads == 3) paused = true;
        if (paused) return Error(pause_message);
        return {};
    };
    auto first = run(r, std::nullopt, pausing);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), pause_message);
    EXPECT_FALSE(current()) << "nothing switched";
    // The paused run's open requests may end, and be logged, only later.
    std::uint64_t mark = nginx->mark();

    paused = false;
    auto second = run(r);
    ASSERT_TRUE(second) << second.error().text();
    // No source was given and no version is installed, so there is nothing to copy from; the
    // blocks found in the staging folder are not counted as reused.
    EXPECT_EQ(second->reused, 0u);
    EXPECT_LT(second->downloaded, second->total) << "blocks in place count only in done";
    // Compared with what nginx logged after the mark, so a block that was already staged and
    // fetched again would show up here.
    EXPECT_EQ(nginx->body_bytes_since(mark, second->downloaded), second->downloaded)
        << "the resumed run fetched only what it wrote";
}

TEST_F(InstallTest, TornLastBlockIsCutBackAndChangedCatalogueRestarts) {
    Release r = publish(game_v1(), "1.0.0");
    auto stop_after_first = [&](const Progress& p) -> Result<void> {
        if (p.downloaded > 0) return Error("stop");
        return {};
    };
    ASSERT_FALSE(run(r, std::nullopt, stop_after_first));
    // Blocks land in any order: a torn block after the end of whichever
    // staged file got bytes, and every block that lies whole in its place
    // anywhere, count.
    fs::path staging = channel / ".1.0.0.partial";
    std::uint64_t in_place = 0;
    bool torn = false;
    for (const Asset& file : r.files) {
        if (!fs::exists(staging / file.path)) continue;
        std::string bytes = test::read_file(staging / file.path);
        std::uint64_t at = 0;
        for (const Chunk& block : file.chunks) {
            // Counts the blocks that lie complete at their own offset with the right digest. The
            // size test comes first, since a staged file may be shorter than its block list and
            // substr would then give a short piece or throw.
            if (at + block.size <= bytes.size() && digest(bytes.substr(at, block.size)) == block.hash)
                in_place += block.size;
            // Moves on past missing blocks too, because a block's place is the sum of the sizes
            // before it.
            at += block.size;
        }
        if (!torn && !bytes.empty()) {
            // One file is enough. The extra bytes come after all that was counted above, so
            // in_place stays right.
            test::write_file(staging / file.path, bytes + "half a block");
            torn = true;
        }
    }
    ASSERT_TRUE(torn);
    ASSERT_GT(in_place, 0u);

    auto resumed = run(r);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // Whatever was whole in its place is kept, and exactly the rest is downloaded; the added bytes
    // do not cost a good block.
    EXPECT_EQ(resumed->downloaded, resumed->total - in_place);

    // Same version, other content: the old staging directory is not trusted.
    Game other = game_v1();
    other.files["readme.txt"] = "другой текст";
    // Removes the installed version as well, so the next run can reuse nothing except what the
    // interrupted run leaves in staging.
    fs::remove_all(channel);
    ASSERT_FALSE(run(r, std::nullopt, stop_after_first));
    // The version number is the same as before, so the publisher has to be told to replace it.
    Release changed = publish(other, "1.0.0", publish::Replace::any);
    auto fresh = run(changed);
    ASSERT_TRUE(fresh) << fresh.error().text();
    // The staged blocks belonged to another catalogue, so everything is fetched again, even blocks
    // that both have in common.
    EXPECT_EQ(fresh->downloaded, fresh->total);
}

TEST_F(InstallTest, RefusalsAndFailuresLeaveTheInstalledGameAlone) {
    Release r1 = publish(game_v1(), "1.0.0");
    Game g2 = game_v1();
    g2.files["readme.txt"] = "v2";
    Release r2 = publish(g2, "1.1.0");
    ASSERT_TRUE(run(r1));
    ASSERT_TRUE(run(r2, current()));
    State s = *State::load(channel);
    // Goes back to 1.0.0. Installing the current version is a repair in other tests, but here it
    // is refused: 1.1.0 has been installed since, and going back does not make an older release
    // acceptable again.
    ASSERT_TRUE(s.rollback(channel));
    auto old = run(r1, current());
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().text(), "Устаревший выпуск");

    // The installed copy changes between indexing and copying.
    Game g3 = game_v1();
    // Changes one early byte, so the blocks further on are the same as the installed ones and will
    // be copied from them.
    g3.files["data/world.pak"][10] ^= 1;
    Release r3 = publish(g3, "1.2.0");
    fs::path source = *current() / "data/world.pak";
    bool changed = false;
    int indexed = 0;
    auto tamper = [&](const Progress& p) -> Result<void> {
        // Once a few of the large file's blocks are indexed, before any is copied.
        if (p.phase == "Проверяем файлы" && ++indexed == 2 && !changed) {
            std::string bytes = test::read_file(source);
            // Flips one byte in every 4096, so any block of at least that size no longer matches
            // what was indexed, whichever is copied first.
            for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] ^= 1;
            test::write_file(source, bytes);
            changed = true;
        }
        return {};
    };
    auto moved = run(r3, current(), tamper);
    // The copied bytes are checked again against the expected block, so the change is noticed and
    // the run fails instead of installing them.
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "Исходный файл изменился");

    // A server whose object no longer holds the promised bytes; only the
    // new text has to come from it.
    Game g4 = game_v1();
    g4.files["readme.txt"] = "v4";
    Release r4 = publish(g4, "1.3.0");
    for (const auto& e : fs::directory_iterator(server / "objects")) {
        std::string bytes = test::read_file(e.path());
        bytes[bytes.size() / 2] ^= 1;
        test::write_file(e.path(), bytes);
    }
    fs::remove_all(channel / ".1.3.0.partial");
    // No source is passed, and the current copy of the large file was altered above, but 1.1.0 is
    // still kept whole in the channel and can give all blocks except the new text.
    auto bad = run(r4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "Повреждён блок загрузки");
    // The file has been created in staging but is empty: the block is checked before it is
    // written.
    EXPECT_EQ(fs::file_size(channel / ".1.3.0.partial/readme.txt"), 0u) << "the bad block is not written";
    // After a refusal, a failed copy and a failed download, the state still names the version
    // chosen by the rollback, and neither failed version has a folder of its own.
    EXPECT_EQ(State::load(channel)->current, "1.0.0");
    EXPECT_FALSE(fs::exists(channel / "1.2.0"));
    EXPECT_FALSE(fs::exists(channel / "1.3.0"));
    EXPECT_TRUE(fs::exists(channel / ".1.3.0.partial")) << "kept for the next run";
}

// The bytes of the blocks of `release` that none of `kept` lists.
std::uint64_t new_bytes(const Release& release, const std::vector<Release>& kept) {
    std::set<std::string> known;
    for (const Release& r : kept)
        for (const Asset& file : r.files)
            for (const Chunk& block : file.chunks) known.insert(block.hash);
    std::uint64_t bytes = 0;
    for (const Asset& file : release.files)
        for (const Chunk& block : file.chunks)
            if (!known.contains(block.hash)) bytes += block.size;
    return bytes;
}

// Beta after stable: a file only the previous stable version still has, a
// file unchanged since stable's current, and 20 MiB rewritten in another.
// Exactly the blocks that no kept version has are fetched.
TEST_F(InstallTest, BetaAfterStableFetchesOnlyWhatNoKeptVersionHas) {
    Game g = game_v1();
    g.files["data/world.pak"] = test::seeded_text(24 << 20, 21);
    g.files["data/intro.bik"] = test::seeded_text(2 << 20, 22);
    Release s1 = publish(g, "1.0.0");
    ASSERT_TRUE(run(s1));
    Game later = g;
    later.files["data/intro.bik"] = test::seeded_text(2 << 20, 23);
    Release s2 = publish(later, "1.1.0");
    ASSERT_TRUE(run(s2, current()));

    Game beta = g; // the old intro, which only stable's previous version holds
    beta.files["data/world.pak"].replace(2 << 20, 20 << 20, test::seeded_text(20 << 20, 24));
    beta.files["readme.txt"] = "бета";
    Release b = publish(beta, "1.2.0", publish::Replace::newer, "beta");
    std::uint64_t expected = new_bytes(b, {s1, s2});
    // A little over the 20 MiB rewritten: the blocks at both ends of that span also hold some old
    // bytes, and the new readme adds a few more. The bounds make sure the exact comparison below
    // is not met by a trivial number.
    ASSERT_GE(expected, 20u << 20);
    ASSERT_LT(expected, 21u << 20);

    std::uint64_t before = nginx->body_bytes();
    fs::path beta_dir = root / "games/beta";
    // No source and no options are given: the installer finds stable's versions by itself, in the
    // folder beside beta's.
    auto done = run(b, std::nullopt, {}, {}, beta_dir);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->downloaded, expected);
    EXPECT_EQ(done->reused, done->total - expected);
    EXPECT_EQ(nginx->body_bytes() - before, expected) << "the access log agrees";
    EXPECT_TRUE(verify(beta_dir / "1.2.0", b));
    EXPECT_EQ(test::check_installed(channel), "") << "stable is only read";
}

// A folder on another, read-only file system as a source: a damaged copy
// gives every block that is still intact, and a link inside it is not
// followed out of it, even to a copy of the very file.
TEST_F(InstallTest, AFolderGivesItsIntactBlocksAndIsOnlyRead) {
    if (auto reason = test::ScratchMount::unavailable()) GTEST_SKIP() << "no second file system: " << *reason;
    Game g = game_v1();
    Release r = publish(g, "1.0.0");
    fs::path outside = root / "outside";
    g.write(outside);
    fs::path disk = root / "disk";
    std::uint64_t damaged_block = 0;
    {
        test::ScratchMount writable(disk, 16 << 20);
        g.write(disk / "copy");
        std::string world = g.files["data/world.pak"];
        // Damages one byte at offset 1 MiB; the other blocks of this copy stay usable.
        world[1 << 20] ^= 1;
        test::write_file(disk / "copy/data/world.pak", world);
        fs::remove(disk / "copy/data/music.ogg");
        // The link leads to a whole copy, so an installer that followed it would find every block
        // of the music. The test expects them to be downloaded instead.
        fs::create_symlink(outside / "data/music.ogg", disk / "copy/data/music.ogg");
        std::uint64_t at = 0;
        for (const Asset& file : r.files)
            if (file.path == "data/world.pak")
                for (const Chunk& block : file.chunks) {
                    // Finds the block that covers offset 1048576. One that starts at 900000 with
                    // 200000 bytes ends at 1100000 and would be it; its whole size has to be
                    // downloaded for the one bad byte.
                    if (at <= (1u << 20) && (1u << 20) < at + block.size) damaged_block = block.size;
                    at += block.size;
                }
        ASSERT_GT(damaged_block, 0u);
        // Once the source is read-only, any attempt to write to it fails, so an install that
        // succeeds has managed without.
        ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
        InstallOptions options;
        options.sources = {disk / "copy"};
        auto done = run(r, std::nullopt, {}, options);
        ASSERT_TRUE(done) << done.error().text();
        std::uint64_t music = g.files["data/music.ogg"].size();
        // Exactly two things are missing: the block with the flipped byte and the file behind the
        // link.
        EXPECT_EQ(done->downloaded, damaged_block + music);
        EXPECT_EQ(done->reused, done->total - done->downloaded);
        EXPECT_TRUE(verify(channel / "1.0.0", r));
        EXPECT_EQ(test::read_file(disk / "copy/data/world.pak"), world);
    }
}

// A link (symbolic or hard) or another kind of entry where a game file or
// folder belongs: in a staging directory left by an interrupted update it
// is removed and rebuilt and nothing outside is touched; in the installed
// version a repair replaces it.
TEST_F(InstallTest, StrayEntriesAreRebuiltAndNothingOutsideIsWritten) {
    Game g = game_v1();
    ASSERT_TRUE(run(publish(g, "1.0.0")));
    g.files["data/world.pak"].replace(100000, 4096, test::seeded_text(4096, 5));
    g.files["data/music.ogg"].replace(100000, 4096, test::seeded_text(4096, 6));
    Release next = publish(g, "1.1.0");
    auto stop = [&](const Progress& p) -> Result<void> {
        if (p.downloaded > 0) return Error("stop");
        return {};
    };
    // Stops at the first downloaded bytes, which leaves a staging folder for the entries below to
    // be planted in.
    ASSERT_FALSE(run(next, current(), stop));
    fs::path staging = channel / ".1.1.0.partial";
    fs::path outside = root / "outside";
    test::write_file(outside / "secret.txt", "не трогать");
    test::write_file(outside / "folder/keep.txt", "не трогать");
    fs::remove(staging / "readme.txt");
    // Three ways out of the staging folder follow: a link to a file, a link to a folder, and a
    // second name for a file outside. Writing through any of them would change something under
    // `outside`, which the checks after the next run would show.
    fs::create_symlink(outside / "secret.txt", staging / "readme.txt");
    fs::remove_all(staging / "data");
    fs::create_directory_symlink(outside / "folder", staging / "data");
    test::write_file(outside / "linked.bin", "не трогать");
    fs::remove(staging / "talvenor.x86_64");
    fs::create_hard_link(outside / "linked.bin", staging / "talvenor.x86_64");

    auto done = run(next, current());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "не трогать");
    EXPECT_EQ(test::read_file(outside / "linked.bin"), "не трогать");
    // The hard link added a second name to this file. A count of 1 means that name was removed and
    // not carried into the installed version.
    EXPECT_EQ(fs::hard_link_count(outside / "linked.bin"), 1u) << "no installed file shares it";
    EXPECT_EQ(test::read_file(outside / "folder/keep.txt"), "не трогать");
    // The folder held one file, and still does: no game file was created through the link that
    // stood in place of data.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "folder"), fs::directory_iterator()), 1);
    // The iterator does not follow links to folders by default, so such a link would turn up here
    // as an entry of its own.
    for (const auto& entry : fs::recursive_directory_iterator(channel / "1.1.0"))
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
    EXPECT_TRUE(verify(channel / "1.1.0", next));

    // In the installed version: a folder and a FIFO in place of files.
    fs::path installed = channel / "1.1.0";
    fs::remove(installed / "data/world.pak");
    fs::create_directories(installed / "data/world.pak/sub");
    fs::remove(installed / "readme.txt");
    // Opening a FIFO for reading normally waits for a writer, and there is none here. Verification
    // and repair have to see what kind of entry it is before they read it, or the test would hang.
    ASSERT_EQ(::mkfifo((installed / "readme.txt").c_str(), 0600), 0);
    auto damaged = verify(installed, next);
    ASSERT_FALSE(damaged);
    // Two files are damaged, so just the start of the message is compared and not which one it
    // names. An entry of another kind is reported as a missing file.
    EXPECT_EQ(damaged.error().text().rfind("Нет файла ", 0), 0u) << damaged.error().text();
    auto repaired = run(next, current());
    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_TRUE(verify(*current(), next));
}

} // namespace
} // namespace talvenor
