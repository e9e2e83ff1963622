/*
 * Publishes small generated game directories into temporary server directories and checks what
 * lands on disk, what the signed catalogue says and which publications are refused. A test fills a
 * game directory, publishes it with make_release(), or with publish_release() where it wants to
 * look at the outcome itself, and examines the server directory. Several tests publish again into
 * the same server directory, because what the second run reuses or refuses depends on what the
 * first one left there. read_catalogue() opens the catalogue with the public half of the key used
 * for publishing.
 */
#include <sys/stat.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/sha256.h"
#include "lib/catalogue/release.h"
#include "publish/game.h"
#include "publish_lib/keys.h"
#include "publish_lib/layout.h"
#include "support/fixtures.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;
using publish::Published;

// Opens the signed document before parsing it, so Release::read() only sees a message that was
// accepted for the given key. A failure at any of the three steps throws with its own text, which
// ends the calling test instead of letting it dereference a missing release. The talvenor:: prefix
// matters: read_file() in the test namespace returns a plain string and has no error to look at.
Release read_catalogue(const fs::path& server, std::string_view name, const publish::SecretKey& key) {
    auto document = talvenor::read_file(server / std::string(name));
    if (!document) throw std::runtime_error(document.error().text());
    auto message = publish::open_signed(*document, key.public_key());
    if (!message) throw std::runtime_error(message.error().text());
    auto release = Release::read(*message);
    if (!release) throw std::runtime_error(release.error().text());
    return *release;
}

TEST(Publish, ReleasePassesTheLaunchersReadingAndValidation) {
    TempDir game, server;
    write_game(game.path(), 4);
    write_file(game / "empty.txt", "");
    // Three million bytes are expected to give more than one chunk, which the last check of this
    // test relies on. The Cyrillic path takes a non-ASCII name through publishing, the catalogue
    // and the lookup on disk.
    write_file(game / "Уровни/первый.dat", seeded_text(3000000, 9));
    auto key = test_key();
    Published published = make_release(game.path(), server.path(), info("1.2.3", "beta"), key);

    EXPECT_EQ(published.catalogue, server / "beta-linux.signed");
    Release release = read_catalogue(server.path(), "beta-linux.signed", key);
    EXPECT_EQ(release, published.release);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(release.validate("linux", "beta")) << release.validate("linux", "beta").error().text();
    EXPECT_EQ(release.version, "1.2.3");
    EXPECT_EQ(release.title, "Обновление");

    std::vector<std::string> paths;
    for (const auto& asset : release.files) paths.push_back(asset.path);
    // The comparison covers the order too. Paths are sorted by their bytes: the Cyrillic one comes
    // last because its first UTF-8 byte is 0xD0, above every ASCII letter.
    EXPECT_EQ(paths, (std::vector<std::string>{"data/file0.pak", "data/file1.pak", "data/file2.pak", "data/file3.pak",
                                               "empty.txt", "talvenor.x86_64", "Уровни/первый.dat"}));

    // Every object is on disk under the hash of its bytes, readable by a web
    // server's user, and holds exactly the file's bytes in order.
    for (const auto& asset : release.files) {
        // Joining the objects in catalogue order has to give back the file. An object's hash
        // covers only its own bytes, the asset's hash the whole file.
        std::string joined;
        for (const auto& object : asset.objects) {
            fs::path path = publish::object_path(server.path(), object.hash);
            std::string bytes = read_file(path);
            EXPECT_EQ(bytes.size(), object.size);
            EXPECT_LE(object.size, MAX_OBJECT_SIZE);
            EXPECT_EQ(digest(bytes), object.hash);
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            // The mask drops the file type bits, which st_mode holds as well.
            EXPECT_EQ(info.st_mode & 0777, 0644u) << path;
            joined += bytes;
        }
        EXPECT_EQ(joined, read_file(game / asset.path)) << asset.path;
        EXPECT_EQ(digest(joined), asset.hash);
    }
    // The loop above passes for any number of objects, so the two extremes are pinned down here: a
    // file without a single object and one cut into several chunks.
    EXPECT_TRUE(asset(release, "empty.txt").objects.empty());
    EXPECT_GT(asset(release, "Уровни/первый.dat").chunks.size(), 1u);
}

TEST(Publish, TheSameDirectoryTwiceWritesNothing) {
    TempDir game, server;
    write_game(game.path(), 5);
    auto key = test_key();
    Published first = make_release(game.path(), server.path(), info("1.0.0"), key);
    // The server directory started empty, so the objects reported as written must equal in number
    // those found there.
    EXPECT_EQ(first.written.size(), object_names(server.path()).size());
    struct stat before {};
    ASSERT_EQ(::stat(first.catalogue.c_str(), &before), 0);

    Published second = make_release(game.path(), server.path(), info("1.0.0"), key);
    EXPECT_TRUE(second.written.empty());
    EXPECT_EQ(second.written_bytes, 0u);
    EXPECT_FALSE(second.catalogue_written);
    EXPECT_EQ(second.release, first.release);
    struct stat after {};
    ASSERT_EQ(::stat(first.catalogue.c_str(), &after), 0);
    // Renaming a new file over the old one changes the inode number even when the bytes are equal,
    // so this catches a replacement that comparing contents would miss.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the catalogue was replaced";

    // A new version of the same files only writes a catalogue.
    Published third = make_release(game.path(), server.path(), info("1.0.1"), key);
    EXPECT_TRUE(third.written.empty());
    EXPECT_TRUE(third.catalogue_written);
}

// Objects that hold only changed bytes are the price of any edit; the rule
// allows at most two more per changed region, where the old and new content
// meet.
TEST(Publish, AnEditAddsLittleMoreThanTheChangedBytes) {
    // Twenty files: the executable, data/part1 to data/part18 and the 64 MiB world.pak. The parts
    // grow in steps of 37000 bytes from 137000 to 766000.
    constexpr std::size_t large = 64u << 20, region = 10u << 20, files = 20;
    TempDir game, server;
    auto key = test_key();
    write_file(game / "talvenor.x86_64", seeded_text(200000, 1));
    for (std::size_t i = 1; i < files - 1; ++i)
        write_file(game / ("data/part" + std::to_string(i) + ".pak"), seeded_text(100000 + 37000 * i, 100 + i));
    std::string world = seeded_text(large, 7);
    write_file(game / "data/world.pak", world);
    Published first = make_release(game.path(), server.path(), info("1.0.0"), key);

    std::uint64_t changed = 0;
    // Three parts are rewritten completely at their old length, with seeds other than those of the
    // first release. Parts 3, 8 and 15 hold 211000, 396000 and 655000 bytes, so with the 10 MiB
    // region added below, changed ends at 11747760.
    for (std::size_t i : {3u, 8u, 15u}) {
        fs::path path = game / ("data/part" + std::to_string(i) + ".pak");
        std::string rewritten = seeded_text(fs::file_size(path), 900 + i);
        changed += rewritten.size();
        write_file(path, rewritten);
    }
    // The region runs from 27 MiB to 37 MiB, so there is unchanged content on both sides of it.
    // The copy overwrites in place and keeps the length, which leaves the bytes after the region
    // at their old offsets.
    std::size_t start = large / 2 - region / 2;
    std::string patch = seeded_text(region, 99);
    std::copy(patch.begin(), patch.end(), world.begin() + static_cast<std::ptrdiff_t>(start));
    write_file(game / "data/world.pak", world);
    changed += region;
    Published second = make_release(game.path(), server.path(), info("1.1.0"), key);

    // Objects of the large file away from the region are reused. The new
    // ones carry the region plus, at each end, the unchanged bytes up to the
    // nearest object boundary that survived the edit: at most an object's
    // worth on either side.
    const Asset& edited = asset(second.release, "data/world.pak");
    // Collected over all files of the first release, since objects are stored by hash and can be
    // reused whichever file they came from.
    std::set<std::string> old_objects;
    for (const auto& asset : first.release.files)
        for (const auto& object : asset.objects) old_objects.insert(object.hash);
    // offset is where the current object starts in the file. It has to advance over reused objects
    // too, or the overlaps computed after them would be wrong.
    std::uint64_t offset = 0, unchanged_in_new = 0, largest = 0;
    for (const auto& object : edited.objects) {
        largest = std::max<std::uint64_t>(largest, object.size);
        if (!old_objects.contains(object.hash)) {
            // The overlap of the object with the changed region, both taken as half-open ranges. A
            // new object from 25 MiB to 29 MiB overlaps from 27 to 29, so 2 of its 4 MiB are
            // unchanged. For an object wholly outside the region the end is not above the start,
            // and the comparison keeps the unsigned subtraction from wrapping around.
            std::uint64_t overlap_start = std::max<std::uint64_t>(offset, start);
            std::uint64_t overlap_end = std::min<std::uint64_t>(offset + object.size, start + region);
            unchanged_in_new += object.size - (overlap_end > overlap_start ? overlap_end - overlap_start : 0);
        }
        offset += object.size;
    }
    EXPECT_LE(unchanged_in_new, 2 * largest);
    // The rewritten parts get no allowance of their own: all their bytes count as changed, so only
    // the two ends of the large file's region may cost extra.
    EXPECT_LE(second.written_bytes, changed + 2 * largest);
    auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; };
    std::printf(
        "[ figure ] changed %.1f MiB in 4 regions; new objects %zu, %.1f MiB (%.2f x the change), "
        "%.1f MiB of it unchanged bytes around the large file's edit; "
        "objects of the large file: %zu, average %.1f MiB, largest %.1f MiB; "
        "object rule: close after a block whose SHA-256 starts with %u zero bits\n",
        mib(changed), second.written.size(), mib(second.written_bytes),
        static_cast<double>(second.written_bytes) / static_cast<double>(changed), mib(unchanged_in_new),
        edited.objects.size(), mib(large) / static_cast<double>(edited.objects.size()), mib(largest),
        publish::OBJECT_CUT_BITS);
}

TEST(Publish, RefusesWhatTheLauncherCouldNotUse) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can capture nothing and get the
        // directory as their argument.
        void (*arrange)(const fs::path& game);
        publish::ReleaseInfo info;
        const char* error;
    };
    // The error column holds a part of the expected text, not the whole. Notes of 16 MiB are
    // 16777216 bytes by themselves, so the other fields take the catalogue over that limit.
    // data/FILE0.pak collides with the data/file0.pak from write_game(), and the error names the
    // latter, which sorts second because capitals come before small letters in ASCII.
    const Case cases[] = {
        {"no game executable", [](const fs::path& game) { fs::remove(game / "talvenor.x86_64"); }, info("1.0.0"),
         "has no game executable talvenor.x86_64"},
        {"empty game executable", [](const fs::path& game) { write_file(game / "talvenor.x86_64", ""); }, info("1.0.0"),
         "has no game executable"},
        {"executable of another platform",
         [](const fs::path&) {},
         {"1.0.0", "stable", "windows", "t", "n"},
         "has no game executable talvenor.exe"},
        {"symbolic link", [](const fs::path& game) { fs::create_symlink("/etc/passwd", game / "data/passwd"); },
         info("1.0.0"), "is a symbolic link"},
        {"name ending in a dot", [](const fs::path& game) { write_file(game / "data/readme.", "x"); }, info("1.0.0"),
         "cannot publish \"data/readme.\""},
        {"names differing in case", [](const fs::path& game) { write_file(game / "data/FILE0.pak", "x"); },
         info("1.0.0"), "cannot publish \"data/file0.pak\""},
        {"unknown channel", [](const fs::path&) {}, info("1.0.0", "nightly"), "unknown channel \"nightly\""},
        {"unknown platform", [](const fs::path&) {}, {"1.0.0", "stable", "linux64", "t", "n"}, "unknown platform"},
        {"bad version", [](const fs::path&) {}, info("1.0"), "bad version \"1.0\""},
        {"catalogue over 16 MiB",
         [](const fs::path&) {},
         {"1.0.0", "stable", "linux", "t", std::string(16u << 20, 'x')},
         "over the launcher's limit of 16777216"},
        {"notes that are not UTF-8", [](const fs::path&) {}, {"1.0.0", "stable", "linux", "t", "\xff"}, "not UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir game, server;
        write_game(game.path(), 2);
        // Has to follow write_game(), because some cases remove or overwrite what it wrote.
        c.arrange(game.path());
        auto published = publish::publish_release(game.path(), server.path(), c.info, test_key());
        EXPECT_FALSE(published) << c.name;
        if (!published) {
            EXPECT_NE(published.error().text().find(c.error), std::string::npos)
                << c.name << ": " << published.error().text();
        }
        // A refusal may leave the objects directory behind, and its contents are not looked at. A
        // catalogue or a temporary file beside it fails the case.
        for (const auto& entry : fs::directory_iterator(server.path()))
            EXPECT_EQ(entry.path().filename(), "objects") << c.name << ": wrote " << entry.path();
    }
}

TEST(Publish, AnUnsafeReplacementKeepsThePublishedCatalogue) {
    struct Case {
        const char* name;
        const char* version;
        std::uint8_t key;
        bool change_content;
        const char* error;
    };
    const Case cases[] = {
        {"older version", "1.9.9", 1, false, "is older than the published 2.0.0"},
        {"other content, same version", "2.0.0", 1, true, "already published with other content"},
        {"same version in other numbers", "2.0.0.0", 1, true, "already published with other content"},
        {"another key", "2.1.0", 2, false, "is not signed with this key"},
    };
    for (const auto& c : cases) {
        TempDir game, server;
        write_game(game.path(), 2);
        make_release(game.path(), server.path(), info("2.0.0"), test_key(1));
        std::string before = read_file(server / "stable-linux.signed");
        if (c.change_content) write_file(game / "data/new.txt", "new");
        auto refused = publish::publish_release(game.path(), server.path(), info(c.version), test_key(c.key));
        EXPECT_FALSE(refused) << c.name;
        if (!refused) {
            EXPECT_NE(refused.error().text().find(c.error), std::string::npos)
                << c.name << ": " << refused.error().text();
        }
        EXPECT_EQ(read_file(server / "stable-linux.signed"), before) << c.name;

        publish::PublishOptions force;
        // The publication that was just refused has to go through with Replace::any, which shows
        // that only the published catalogue stood in its way.
        force.replace = publish::Replace::any;
        auto forced = publish::publish_release(game.path(), server.path(), info(c.version), test_key(c.key), force);
        EXPECT_TRUE(forced) << c.name << ": " << forced.error().text();
        if (!forced) continue;
        // Read with the key of the forced run: in the last case the catalogue no longer opens with
        // the key that signed it first.
        EXPECT_EQ(read_catalogue(server.path(), "stable-linux.signed", test_key(c.key)).version, c.version) << c.name;
    }
}

// Installed launchers take new texts over the same files by rewriting the
// version's record, so a corrected title needs no --force.
TEST(Publish, NewTextsForTheSameFilesReplaceTheCatalogue) {
    TempDir game, server;
    write_game(game.path(), 2);
    auto key = test_key();
    make_release(game.path(), server.path(), info("2.0.0"), key);
    publish::ReleaseInfo corrected = info("2.0.0");
    corrected.title = "Исправленный заголовок";
    // Called without options, so the default rule has to accept the replacement. Version and files
    // equal the published ones, only the title differs, and no object is written for it.
    auto published = publish::publish_release(game.path(), server.path(), corrected, key);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_TRUE(published->catalogue_written);
    EXPECT_TRUE(published->written.empty());
    EXPECT_EQ(read_catalogue(server.path(), "stable-linux.signed", key).title, "Исправленный заголовок");
}

TEST(Publish, ChannelsShareObjects) {
    TempDir game, server;
    write_game(game.path(), 3);
    auto key = test_key();
    make_release(game.path(), server.path(), info("1.0.0", "beta"), key);
    // The catalogue's name starts with the channel, so the two stand side by side, while objects
    // are named by their hash and the second channel finds them all in place.
    Published stable = make_release(game.path(), server.path(), info("1.0.0", "stable"), key);
    EXPECT_TRUE(stable.written.empty());
    EXPECT_TRUE(fs::exists(server / "beta-linux.signed"));
    EXPECT_TRUE(fs::exists(server / "stable-linux.signed"));
}

TEST(Publish, ProgressCountsEveryByte) {
    TempDir game, server;
    write_game(game.path(), 3);
    publish::PublishOptions options;
    std::uint64_t last = 0, total = 0;
    // The lambda holds last and total by reference, so both must outlive the publication. Reports
    // with the same done value in a row are accepted, a step back is not, and the final one has to
    // reach the full size.
    options.progress = [&](const publish::Progress& progress) {
        EXPECT_GE(progress.done, last);
        last = progress.done;
        total = progress.total;
    };
    Published published = make_release(game.path(), server.path(), info("1.0.0"), test_key(), options);
    EXPECT_EQ(last, published.bytes);
    EXPECT_EQ(total, published.bytes);
}

} // namespace
} // namespace talvenor::test
