/*
 * Checks SHA-256 hashing and the comparison of an installed directory with its release. The
 * fixture builds a release of three files and writes the same files to disk; tests then damage the
 * directory and look at the first error reported. Besides wrong contents, they cover entries of
 * the wrong kind that stand in a file's place.
 */
#include "lib/install/verify.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/releases.h"

namespace talvenor {
namespace {

TEST(Digest, StandardVectors) {
    struct Case {
        const char* name;
        std::string input;
        const char* hash;
    };
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digest(c.input), c.hash) << c.name;
        Sha256 streamed;
        // 999 is not a multiple of the 64-byte hash block, so pieces end inside blocks and the
        // carried remainder is tested. The million bytes make 1001 full pieces and a last one of a
        // single byte.
        for (std::size_t i = 0; i < c.input.size(); i += 999) streamed.update(std::string_view(c.input).substr(i, 999));
        EXPECT_EQ(streamed.finish(), c.hash) << c.name << " streamed";
    }
}

class VerifyTest : public ::testing::Test {
protected:
    test::TempDir dir;
    Release release = test::release_of({test::asset_of("talvenor.x86_64", "game"),
                                        test::asset_of("data/a.pak", "alpha"), test::asset_of("data/b.pak", "beta")});
    // Tests also call this directly to put the files back between cases, so it must work on a
    // directory that already holds them.
    void SetUp() override {
        test::write_file(dir / "talvenor.x86_64", "game");
        test::write_file(dir / "data/a.pak", "alpha");
        test::write_file(dir / "data/b.pak", "beta");
    }
};

TEST_F(VerifyTest, IntactDirectoryWithExtraFilesVerifies) {
    // Only files listed in the release are checked, so saves and other additions do not count as
    // damage.
    test::write_file(dir / "saves/slot1", "not in the release");
    auto result = verify(dir.path(), release);
    EXPECT_TRUE(result) << result.error().text();
}

TEST_F(VerifyTest, ReportsTheFirstBadFileInListOrder) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* error;
    };
    // The release lists talvenor.x86_64, data/a.pak, data/b.pak, and the error must name the first
    // bad one in that order. In the last row a.pak has 5 listed bytes and the game 4, so an order
    // by size would meet a.pak first, yet the game is reported.
    const Case cases[] = {
        {"missing", [&] { std::filesystem::remove(dir / "data/a.pak"); },
         "Нет файла data/a.pak: No such file or directory"},
        {"one byte longer", [&] { test::write_file(dir / "data/a.pak", "alphaX"); }, "Повреждён файл data/a.pak"},
        {"same size, other bytes", [&] { test::write_file(dir / "data/a.pak", "alphA"); }, "Повреждён файл data/a.pak"},
        {"two damaged: first wins",
         [&] {
             test::write_file(dir / "data/b.pak", "x");
             test::write_file(dir / "data/a.pak", "x");
         },
         "Повреждён файл data/a.pak"},
        {"largest checked first, list order still wins",
         [&] {
             test::write_file(dir / "talvenor.x86_64", "x");
             test::write_file(dir / "data/a.pak", "x");
         },
         "Повреждён файл talvenor.x86_64"},
    };
    for (const auto& c : cases) {
        // Rewrites all three files, so damage from the previous case, such as a deleted a.pak,
        // does not carry over.
        SetUp();
        std::filesystem::remove_all(dir / "data/b.pak");
        SetUp();
        c.damage();
        auto result = verify(dir.path(), release);
        EXPECT_FALSE(result) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
    }
}

// Each stray entry stands where data/b.pak belongs; a link leads to an
// outside copy with the right bytes, which must not count.
TEST_F(VerifyTest, ALinkFolderOrFifoInAFilesPlaceIsAMissingFile) {
    namespace fs = std::filesystem;
    test::TempDir outside;
    test::write_file(outside / "data/a.pak", "alpha");
    test::write_file(outside / "data/b.pak", "beta");
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* error;
    };
    // The linked folder replaces all of data, so the error names a.pak, the first file under it,
    // and says that the step on the way is not a folder. The FIFO has no writer: a plain blocking
    // open for reading would hang there instead of failing.
    const Case cases[] = {
        {"link to an outside file", [&] { fs::create_symlink(outside / "data/b.pak", dir / "data/b.pak"); },
         "Нет файла data/b.pak: Не обычный файл"},
        {"link to an outside folder on the way",
         [&] {
             fs::remove_all(dir / "data");
             fs::create_directory_symlink(outside / "data", dir / "data");
         },
         "Нет файла data/a.pak: Не папка"},
        {"folder", [&] { fs::create_directories(dir / "data/b.pak/inner"); }, "Нет файла data/b.pak: Не обычный файл"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "data/b.pak").c_str(), 0600), 0); },
         "Нет файла data/b.pak: Не обычный файл"},
    };
    for (const auto& c : cases) {
        // Must come before SetUp. After the linked folder case data is a link, and SetUp would
        // write through it into outside. remove_all deletes the link itself and leaves the outside
        // copies for the cases that follow.
        fs::remove_all(dir / "data");
        SetUp();
        // Frees the name, since creating a link or a FIFO fails when the path already exists.
        fs::remove(dir / "data/b.pak");
        c.damage();
        auto result = verify(dir.path(), release);
        EXPECT_FALSE(result) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().text(), c.error) << c.name;
        }
    }
}

TEST_F(VerifyTest, UppercaseHashNeverVerifies) {
    // Entry 1 is data/a.pak. Validation takes hex digits of either case, but verify compares with
    // the lowercase text of the computed hash, so intact bytes are still reported as damaged. The
    // cast keeps toupper within its valid range.
    for (char& c : release.files[1].hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(release.validate("linux", "stable"));
    EXPECT_EQ(verify(dir.path(), release).error().text(), "Повреждён файл data/a.pak");
}

} // namespace
} // namespace talvenor
