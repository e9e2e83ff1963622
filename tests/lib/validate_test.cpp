/*
 * Checks the rules a release must meet before it is used, with one table of small changes to a
 * valid release. Each row alters a fresh copy, and the result must be success or one exact
 * message. The table is run twice, against the plain release and against its packed form, so a new
 * row covers both. A last test covers how channel and platform relate to the arguments.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lib/catalogue/packed_release.h"
#include "lib/catalogue/release.h"
#include "support/releases.h"

namespace talvenor {
namespace {

const std::string H64(64, 'a');

Chunk chunk(std::uint32_t size, std::string hash = H64) { return {size, std::move(hash)}; }

// A file described by block sizes and object sizes, with a plausible hash.
Asset file(std::string path, std::vector<std::uint32_t> blocks, std::vector<std::uint32_t> objects) {
    // The size is the sum of the blocks, so a row that wants a wrong total has to overwrite it
    // afterwards. Objects are not adjusted to the blocks; rows make them disagree on purpose.
    Asset a;
    a.path = std::move(path);
    a.hash = H64;
    for (auto b : blocks) {
        a.chunks.push_back(chunk(b));
        a.size += b;
    }
    for (auto o : objects) a.objects.push_back(chunk(o));
    return a;
}

struct Case {
    const char* name;
    std::function<void(Release&)> change;
    const char* error; // empty: the release passes
};

Release base() { return test::minimal_release(); }
void add(Release& r, Asset a) { r.files.push_back(std::move(a)); }
// One block and one object of one byte are valid, so only the path can cause a refusal.
void set_path(Release& r, std::string path) { add(r, file(std::move(path), {1}, {1})); }

// Limits are tried on both sides. An object may hold 17 blocks of 1048576 bytes, which is
// 17825792; one byte more is refused, and before the lack of blocks is noticed. Single blocks pass
// at 1048576 and fail at 1048577.
const Case CASES[] = {
    {"valid", [](Release&) {}, ""},
    {"other channel", [](Release& r) { r.channel = "beta"; }, "Не тот канал или платформа"},
    {"other platform", [](Release& r) { r.platform = "windows"; }, "Не тот канал или платформа"},
    {"bad version", [](Release& r) { r.version = "1.2"; }, "Неизвестный формат версии"},
    {"dot piece", [](Release& r) { set_path(r, "a/./b"); }, "Недопустимый путь"},
    {"dot dot piece", [](Release& r) { set_path(r, "a/../b"); }, "Недопустимый путь"},
    {"absolute", [](Release& r) { set_path(r, "/a"); }, "Недопустимый путь"},
    {"trailing slash", [](Release& r) { set_path(r, "a/"); }, "Недопустимый путь"},
    {"double slash", [](Release& r) { set_path(r, "a//b"); }, "Недопустимый путь"},
    {"empty path", [](Release& r) { set_path(r, ""); }, "Недопустимый путь"},
    {"drive letter", [](Release& r) { set_path(r, "C:/game"); }, "Недопустимый путь"},
    {"backslash", [](Release& r) { set_path(r, "a\\b"); }, "Недопустимый путь"},
    {"NUL", [](Release& r) { set_path(r, std::string("a\0b", 3)); }, "Недопустимый путь"},
    {"ends in dot", [](Release& r) { set_path(r, "name."); }, "Недопустимый путь"},
    {"ends in space", [](Release& r) { set_path(r, "name "); }, "Недопустимый путь"},
    {"hidden names pass",
     [](Release& r) {
         // A leading dot is allowed; the refusals above concern a trailing dot and pieces that are
         // only dots.
         set_path(r, ".hidden");
         set_path(r, "dir/.config/file");
     },
     ""},
    {"case collision",
     [](Release& r) {
         // Paths are compared in lowercase, because on a file system that ignores case the second
         // file would overwrite the first.
         set_path(r, "Data/Level1.pak");
         set_path(r, "data/level1.PAK");
     },
     "Недопустимый путь"},
    {"Cyrillic case collision",
     [](Release& r) {
         // Lowercasing only ASCII letters would miss this pair.
         set_path(r, "Карта.dat");
         set_path(r, "кАРТА.dat");
     },
     "Недопустимый путь"},
    {"full lowercase mapping",
     [](Release& r) {
         // The first name starts with U+0130, whose full lowercase form is two code points, i and
         // U+0307, exactly the start of the second name. A mapping of one character to one
         // character would give a plain i and miss the clash.
         set_path(r, "\xC4\xB0.dat");
         set_path(r, "i\xCC\x87.dat");
     },
     "Недопустимый путь"},
    {"file, then a folder of its name",
     [](Release& r) {
         // One name cannot be both a file and a folder on disk. The next row has the same pair in
         // reverse, as the rule must not depend on list order.
         set_path(r, "data");
         set_path(r, "data/x");
     },
     "Недопустимый путь"},
    {"folder, then a file of its name",
     [](Release& r) {
         set_path(r, "data/x");
         set_path(r, "data");
     },
     "Недопустимый путь"},
    {"file over a deeper folder",
     [](Release& r) {
         // In lowercase the second path is a/b, which is two levels above the first file. Every
         // ancestor folder has to be compared, not just the direct parent.
         set_path(r, "a/b/c/d");
         set_path(r, "A/b");
     },
     "Недопустимый путь"},
    {"the game as a folder", [](Release& r) { set_path(r, "talvenor.x86_64/x"); }, "Недопустимый путь"},
    {"similar names pass",
     [](Release& r) {
         // A plain prefix comparison would refuse these: dat begins data/x, and data/x begins
         // data/xy/z, but neither match ends at a slash.
         set_path(r, "data.x");
         set_path(r, "data/x");
         set_path(r, "dat");
         set_path(r, "data/xy/z");
     },
     ""},
    {"object straddles a block",
     [](Release& r) {
         // Blocks end at 60 and 120, while the first object ends at 100, inside the second block.
         // Objects must be made of whole blocks.
         add(r, file("f", {60, 60}, {100, 20}));
     },
     "Разрыв блока"},
    {"object past last block", [](Release& r) { add(r, file("f", {60}, {120})); }, "Не хватает блоков"},
    {"blocks left over",
     [](Release& r) {
         // The object uses up two blocks and the third belongs to no object.
         add(r, file("f", {1, 1, 1}, {2}));
     },
     "Не все блоки доступны"},
    {"largest object", [](Release& r) { add(r, file("f", std::vector<std::uint32_t>(17, 1048576), {17825792})); }, ""},
    {"object too large", [](Release& r) { add(r, file("f", {1048576}, {17825793})); }, "Некорректный объект"},
    {"empty object",
     [](Release& r) {
         // The sizes still add up to the single block, so only the rule against empty objects can
         // refuse this.
         add(r, file("f", {1}, {0, 1}));
     },
     "Некорректный объект"},
    {"object hash odd",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         // Object hashes are decoded as hex, so the decoder's own message comes through for an odd
         // length or a bad digit.
         r.files.back().objects[0].hash = std::string(63, 'a');
     },
     "Odd number of digits"},
    {"object hash bad digit",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         r.files.back().objects[0].hash = "ab" + std::string(61, 'a') + "g";
     },
     "Invalid character 'g' at position 63"},
    {"object hash short",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         // 62 digits are valid hex but give 31 bytes instead of 32, so the decoder accepts them
         // and the length check refuses.
         r.files.back().objects[0].hash = std::string(62, 'a');
     },
     "Некорректный объект"},
    {"object hash uppercase passes",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         r.files.back().objects[0].hash = std::string(64, 'A');
     },
     ""},
    {"largest block", [](Release& r) { add(r, file("f", {1048576}, {1048576})); }, ""},
    {"block too large", [](Release& r) { add(r, file("f", {1048577}, {1048577})); }, "Некорректный список блоков"},
    {"zero block inside an object",
     [](Release& r) {
         // 1 + 0 + 1 fills the object of 2 exactly, so a check of sums alone would let the zero
         // block through.
         add(r, file("f", {1, 0, 1}, {2}));
     },
     "Некорректный список блоков"},
    {"block hash not 64 bytes",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         r.files.back().chunks[0].hash = "x";
     },
     "Некорректный список блоков"},
    {"block hash of any 64 characters",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         // Block hashes are checked only for their length of 64 bytes, unlike object and file
         // hashes, which must be hex.
         r.files.back().chunks[0].hash = std::string(64, '?');
     },
     ""},
    {"file hash short",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         // Valid hex of the wrong length gets the block list message, whereas a bad digit in the
         // next row gets the decoder's.
         r.files.back().hash = "abcd";
     },
     "Некорректный список блоков"},
    {"file hash bad digit",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         r.files.back().hash = "z" + std::string(63, 'a');
     },
     "Invalid character 'z' at position 0"},
    {"sizes do not add up",
     [](Release& r) {
         add(r, file("f", {1}, {1}));
         r.files.back().size = 2;
     },
     "Некорректный список блоков"},
    {"empty file passes", [](Release& r) { add(r, file("empty", {}, {})); }, ""},
    {"game of size 0", [](Release& r) { r.files = {file("talvenor.x86_64", {}, {})}; }, "В выпуске нет игры"},
    {"game path in other case", [](Release& r) { r.files = {file("Talvenor.x86_64", {1}, {1})}; },
     "В выпуске нет игры"},
    {"path rule before objects", [](Release& r) { add(r, file("a/", {60}, {120})); }, "Недопустимый путь"},
};

TEST(Validate, EachRuleAndItsMessage) {
    for (const auto& c : CASES) {
        Release r = base();
        c.change(r);
        auto result = r.validate("linux", "stable");
        // An empty error expects success. Otherwise the whole message must match, which also fixes
        // the order of the rules: the last row breaks both path and objects, and the path is
        // reported.
        if (*c.error == '\0') {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
        } else {
            EXPECT_FALSE(result) << c.name;
            if (!result) {
                EXPECT_EQ(result.error().text(), c.error) << c.name;
            }
        }
    }
}

// The installer checks its packed form again; every rule must end there
// with the same first message.
TEST(Validate, ThePackedFormGivesTheSameMessages) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        Release r = base();
        c.change(r);
        std::string expected = c.error;
        auto packed = PackedRelease::pack(std::move(r)).validate("linux", "stable");
        // Success becomes an empty string, the same mark the table uses, so one comparison serves
        // both outcomes.
        EXPECT_EQ(packed ? std::string() : packed.error().text(), expected);
    }
}

TEST(Validate, ChannelAndPlatformMustMatchTheArguments) {
    Release beta = test::minimal_release("beta");
    EXPECT_TRUE(beta.validate("linux", "beta"));
    EXPECT_EQ(beta.validate("linux", "stable").error().text(), "Не тот канал или платформа");
    Release nightly = test::minimal_release("nightly");
    // Agreeing with the argument is not enough: the channel must also be one that is known.
    EXPECT_EQ(nightly.validate("linux", "nightly").error().text(), "Не тот канал или платформа");
    Release windows = test::release_of({test::asset_of("talvenor.exe", "x")});
    windows.platform = "windows";
    EXPECT_TRUE(windows.validate("windows", "stable"));
    windows.platform = "amiga";
    // The platform matches its argument, so that check passes; the refusal comes later, because no
    // file counts as the game for this platform.
    EXPECT_EQ(windows.validate("amiga", "stable").error().text(), "В выпуске нет игры");
}

} // namespace
} // namespace talvenor
