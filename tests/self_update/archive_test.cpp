/*
 * Runs unpack() on ZIP archives held in memory and checks both the returned result and what is
 * left on disk. Usable archives must yield one executable named talvenor-launcher with fixed
 * permissions, and unusable ones must yield a particular error text and no file. Most archives
 * come from make_zip; two helpers produce damage that it would not write, one by altering a
 * finished archive and one by laying out the ZIP records byte by byte.
 */
#include "self_update/archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "launcher_files.h"
#include "support/fixtures.h"

namespace talvenor::self_update {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipEntry;

// The seed is fixed, so each run packs the same 5000 bytes and a failure can be repeated.
const std::string PROGRAM = test::seeded_text(5000, 11);

TEST(Unpack, WritesTheExecutable) {
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
    };
    const Case cases[] = {
        {"deflated", {{"talvenor-launcher", PROGRAM, ZIP_CM_DEFLATE, 0100755}}},
        {"stored", {{"talvenor-launcher", PROGRAM, ZIP_CM_STORE, 0100644}}},
        {"no attributes", {{"talvenor-launcher", PROGRAM}}},
        // Link bits mean nothing outside Unix archives.
        {"link bits from another system", {{"talvenor-launcher", PROGRAM, ZIP_CM_DEFLATE, 0120777, ZIP_OPSYS_DOS}}},
        {"among other entries",
         {{"README", "x"}, {"bin/talvenor-launcher", "other"}, {"talvenor-launcher", PROGRAM}, {"zz", "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Neither directory exists yet, so unpack has to create the whole chain.
        fs::path target = dir / "a" / "b";
        auto unpacked = unpack(make_zip(c.entries), target);
        EXPECT_TRUE(unpacked) << unpacked.error().text();
        if (!unpacked) continue;
        EXPECT_EQ(test::read_file(target / "talvenor-launcher"), PROGRAM);
        struct stat st;
        const int stated = ::stat((target / "talvenor-launcher").c_str(), &st);
        EXPECT_EQ(stated, 0);
        if (stated == 0) {
            // The mode is 0755 whatever the archive says: the stored row carries 0644 and another
            // row carries no attributes.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
    }
}

TEST(Unpack, ReplacesAnEarlierFile) {
    test::TempDir dir;
    // Longer than the new content on purpose: writing over it without truncation would leave a
    // tail of 'o' characters.
    test::write_file(dir / "talvenor-launcher", std::string(20000, 'o'));
    ASSERT_TRUE(unpack(test::launcher_zip("new"), dir.path()));
    EXPECT_EQ(test::read_file(dir / "talvenor-launcher"), "new");
}

// The entry is stored uncompressed so that PROGRAM can be found literally in the archive. Flipping
// one bit of its byte 100 keeps every size and header valid, which leaves the checksum as the only
// thing that disagrees.
std::string corrupted_crc() {
    std::string archive = make_zip({{"talvenor-launcher", PROGRAM, ZIP_CM_STORE}});
    std::size_t at = archive.find(PROGRAM);
    archive[at + 100] ^= 0x20;
    return archive;
}

// An entry that declares 5000 bytes, deflated, but carries no data at all;
// its CRC of 0 is the CRC of no data.
std::string missing_data() {
    std::string out;
    // Appends the lowest byte first, as ZIP requires: le(5000, 4) writes 88 13 00 00 in hex.
    auto le = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    const std::string name = "talvenor-launcher";
    // Shared by the local header and the central directory, so the two records agree and the
    // mismatch lies only between the declared size and the absent data.
    auto sizes = [&] {
        le(0, 4);    // CRC-32
        le(0, 4);    // compressed size
        le(5000, 4); // uncompressed size
        le(static_cast<std::uint32_t>(name.size()), 2);
        le(0, 2); // extra field length
    };
    le(0x04034b50, 4);
    le(20, 2);
    le(0, 2);
    le(ZIP_CM_DEFLATE, 2);
    le(0, 4); // time and date
    sizes();
    out += name;
    // The directory follows the name directly, because there is no data: 30 header bytes plus 17
    // for the name put it at offset 47.
    std::size_t directory = out.size();
    le(0x02014b50, 4);
    // The high byte names Unix as the creating system, which makes the upper 16 bits of the
    // external attributes below a file mode.
    le((ZIP_OPSYS_UNIX << 8) | 20, 2);
    le(20, 2);
    le(0, 2);
    le(ZIP_CM_DEFLATE, 2);
    le(0, 4);
    sizes();
    le(0, 2); // comment length
    le(0, 2); // disk
    le(0, 2); // internal attributes
    le(0100755u << 16, 4);
    le(0, 4); // local header offset
    out += name;
    // 46 fixed bytes plus the 17-byte name, 63 in total. The end record needs this size and the
    // offset to locate the directory.
    std::size_t directory_size = out.size() - directory;
    le(0x06054b50, 4);
    le(0, 4);
    le(1, 2);
    le(1, 2);
    le(static_cast<std::uint32_t>(directory_size), 4);
    le(static_cast<std::uint32_t>(directory), 4);
    le(0, 2);
    return out;
}

TEST(Unpack, RefusesUnusableEntries) {
    struct Case {
        const char* name;
        std::string archive;
        std::string error;
    };
    std::vector<Case> cases = {
        {"symbolic link", make_zip({{"talvenor-launcher", "/bin/sh", ZIP_CM_STORE, 0120777}}),
         "Повреждён архив лаунчера"},
        {"empty entry", make_zip({{"talvenor-launcher", ""}}), "Повреждён архив лаунчера"},
        {"only under a directory", make_zip({{"bin/talvenor-launcher", PROGRAM}}), "No such file"},
        {"only a directory entry", make_zip({{"talvenor-launcher/", "", ZIP_CM_STORE, {}, ZIP_OPSYS_UNIX, true}}),
         "No such file"},
        {"other case", make_zip({{"Talvenor-Launcher", PROGRAM}}), "No such file"},
        {"corrupted CRC", corrupted_crc(), "CRC error"},
        {"data shorter than declared", missing_data(), "Повреждён архив лаунчера"},
        {"not an archive", test::seeded_text(3000, 5), "Not a zip archive"},
    };
    // The row needs a libzip that can compress with bzip2, as make_zip could not build the archive
    // otherwise.
    if (zip_compression_method_supported(ZIP_CM_BZIP2, 1))
        cases.push_back(
            {"bzip2", make_zip({{"talvenor-launcher", PROGRAM, ZIP_CM_BZIP2}}), "Compression method not supported"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto unpacked = unpack(c.archive, dir.path());
        EXPECT_FALSE(unpacked);
        if (!unpacked) {
            EXPECT_EQ(unpacked.error().text(), c.error);
        }
        // A failure found only after reading the data, such as the CRC error, must leave no file
        // behind either.
        EXPECT_FALSE(fs::exists(dir / "talvenor-launcher"));
    }
}

TEST(Unpack, TakesSixtyFourMebibytesAndStopsADeflateBombAfterThem) {
    // 64 MiB is still accepted; the second archive exceeds it by 4096 bytes.
    const std::size_t limit = 67108864;
    std::string exact(limit, '\0');
    std::string bomb(limit + 4096, '\0');
    test::TempDir dir;

    ASSERT_TRUE(unpack(make_zip({{"talvenor-launcher", exact}}), dir.path()));
    EXPECT_EQ(fs::file_size(dir / "talvenor-launcher"), limit);

    std::string archive = make_zip({{"talvenor-launcher", bomb}});
    // Zeros compress to under 1 MiB, so the refusal has to come from the unpacked size and not
    // from the archive's.
    ASSERT_LT(archive.size(), 1u << 20);
    auto unpacked = unpack(archive, dir / "bomb");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().text(), "Слишком большой файл обновления");
    // Even the target directory must be absent after the refusal.
    EXPECT_FALSE(fs::exists(dir / "bomb"));
}

} // namespace
} // namespace talvenor::self_update
