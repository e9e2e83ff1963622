/*
 * Checks the compact form of a release against the plain `Release`, which serves as the reference
 * throughout. Most cases start from sample(): its record or its hashes go through both forms, and
 * values, written bytes and error texts must agree. The comparisons therefore hold no expected
 * texts of their own, and a change in how `Release` reads or writes must be made in both forms.
 * Further checks cover what the compact form adds: exact allocations, reading while the text
 * behind is given back, matching a block by digest, and a reduced copy with no block lists.
 */
#include "lib/catalogue/packed_release.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/sha256.h"
#include "support/fixtures.h"
#include "support/releases.h"

namespace talvenor {
namespace {

// A release of two files cut into several blocks each, with escapes in its
// texts, and one file whose block hashes are not in a digest's form.
Release sample() {
    Release release =
        test::release_of({test::asset_of("talvenor.x86_64", "game"), test::asset_of("data/пак \"1\".pak", "x")});
    release.title = "Обновление «Вьюга»";
    release.notes = std::string("quote\" backslash\\ \n\t \x01 end");
    // Each seed gives a different text and so a different hash. OnlyDigestsOfTheBlockMatch relies
    // on that, because it expects neighbouring blocks not to match. The sizes run 1000, 124457,
    // 247914 and so on.
    for (std::uint32_t i = 0; i < 5; ++i)
        release.files[1].chunks.push_back({1000 + i * 123457, digest(test::seeded_text(100, i))});
    // The `ab` hash sits in the second list, not among the chunks, and the null hash case below
    // finds its place by it.
    release.files.push_back({"odd.dat", digest(std::string_view("odd")), {}, {{7, "ab"}}, 0});
    Asset& odd = release.files.back();
    // One real digest stands between hashes of the wrong case, length or characters, so a mix-up
    // of the two kinds would show. The uppercase hash comes twice, first and last, and both places
    // must come back.
    odd.chunks = {{1, std::string(64, 'A')},
                  {2, digest(std::string_view("b"))},
                  {3, ""},
                  {4, "xyz\"\\"},
                  {5, std::string(64, 'A')}};
    return release;
}

TEST(PackedRelease, GivesBackTheSameReleaseAndTheSameRecord) {
    struct Case {
        const char* name;
        Release release;
    };
    Release no_files = sample();
    no_files.files.clear();
    const Case cases[] = {
        {"several files and odd hashes", sample()},
        {"no files", no_files},
        {"one small file", test::minimal_release()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Packing gets a copy, as c.release is still needed whole for the comparisons below.
        PackedRelease packed = PackedRelease::pack(Release(c.release));
        EXPECT_EQ(packed.unpack(), c.release);
        EXPECT_EQ(packed.write(), c.release.write());
        EXPECT_EQ(packed.write().capacity(), c.release.write().size()) << "one allocation of the exact size";
    }
}

TEST(PackedRelease, ReadsTheTextAsReleaseReadDoes) {
    const std::string text = sample().write();
    const std::string h64(64, 'a');
    auto replaced = [&](std::string_view from, std::string_view to) {
        // Only the first occurrence changes. `from` must be in the text: otherwise find() gives
        // npos and replace() throws std::out_of_range.
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // The unknown key `x` hides a `size` of the wrong type, which must be skipped with the rest of
    // its value and not taken for the file's own. 4294967296 is 2^32, one more than a u32 can
    // hold.
    const Case cases[] = {
        {"written by the project", text},
        {"unknown keys and whitespace", " " + replaced("{\"path\":", "{\"x\":[{\"size\":\"no\"}],\"path\":") + "\n"},
        {"arrays of values", "[\"linux\",\"stable\",\"1.0.0\",\"t\",\"n\",[[\"talvenor.x86_64\",\"" + h64 +
                                 "\",[[5,\"" + h64 + "\"],[6,\"odd\"]],[[11,\"" + h64 + "\"]],11]]]"},
        {"missing key", replaced("\"title\":", "\"subtitle\":")},
        {"block size above u32", replaced("{\"size\":1,", "{\"size\":4294967296,")},
        {"null hash", replaced("\"hash\":\"ab\"", "\"hash\":null")},
        {"short array", "[\"linux\",\"stable\"]"},
        {"text after the record", text + "x"},
        {"not a record", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = Release::read(c.text);
        auto packed = PackedRelease::read(c.text);
        EXPECT_EQ(packed.has_value(), release.has_value());
        // Past this line both readers succeeded or both failed, so one check of `release` decides
        // which side of both results may be used.
        if (packed.has_value() != release.has_value()) continue;
        if (!release) {
            EXPECT_EQ(packed.error().text(), release.error().text());
            continue;
        }
        EXPECT_EQ(packed->unpack(), *release);
        EXPECT_EQ(packed->write(), release->write());
        for (const PackedAsset& file : packed->files)
            EXPECT_EQ(file.chunks.capacity(), file.chunks.size()) << "no spare room is held";
    }
}

// A reader that gives back the text behind it must still read, and name
// lines and columns, as if the whole text were there.
TEST(PackedRelease, ReadsTheSameWhenThePassedTextIsGone) {
    Release large = sample();
    // With 4000 more blocks the record grows past 300,000 characters, enough for the reader to
    // give back text many times before the end.
    for (std::uint32_t i = 0; i < 4000; ++i) large.files[1].chunks.push_back({1 + i, digest(test::seeded_text(8, i))});
    std::string text = large.write();
    // Line feeds between the values, so that a message's line counts too.
    for (std::size_t at = text.find(",{\"size\""); at != std::string::npos; at = text.find(",{\"size\"", at + 3))
        text.insert(at + 1, "\n");
    struct Case {
        const char* name;
        std::string text;
    };
    std::string late_error = text;
    // The last `size` key is that of odd.dat itself, behind all its blocks, so the null is met
    // when nearly everything before it has been passed.
    late_error.replace(late_error.rfind("\"size\":"), 7, "\"size\":null,\"x\"");
    const Case cases[] = {
        {"valid", text},
        {"an error near the end", late_error},
        {"not JSON near the end", text.substr(0, text.size() - 40) + "?" + text.substr(text.size() - 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = Release::read(c.text);
        std::string copy = c.text;
        std::size_t gone = 0;
        // `passed` counts from the start of the text, so only the part new since the last call is
        // overwritten. The fill keeps the length and place of `copy`, which is still being read. A
        // reader that looked back would find exclamation marks and give another value or message.
        auto packed = PackedRelease::read(copy, [&](std::size_t passed) {
            std::fill(copy.begin() + static_cast<std::ptrdiff_t>(gone),
                      copy.begin() + static_cast<std::ptrdiff_t>(passed), '!');
            gone = passed;
        });
        // Without this the test would also pass for a reader that never calls back, or does so
        // only for a small part.
        EXPECT_GT(gone, copy.size() / 2);
        EXPECT_EQ(packed.has_value(), release.has_value());
        if (packed.has_value() != release.has_value()) continue;
        if (release) {
            EXPECT_EQ(packed->unpack(), *release);
        } else {
            EXPECT_EQ(packed.error().text(), release.error().text());
        }
    }
}

TEST(PackedRelease, OnlyDigestsOfTheBlockMatch) {
    Release release = sample();
    PackedRelease packed = PackedRelease::pack(Release(release));
    const PackedAsset& file = packed.files[1];
    for (std::size_t i = 0; i < file.chunks.size(); ++i) {
        EXPECT_TRUE(file.chunks[i].matches(release.files[1].chunks[i].hash));
        // The remainder wraps round, so the last block is held against the first one's hash. This
        // needs at least two blocks with different hashes.
        EXPECT_FALSE(file.chunks[i].matches(release.files[1].chunks[(i + 1) % file.chunks.size()].hash));
    }
    // An uppercase hash names the same bytes, but a digest is never written so.
    const PackedAsset& odd = packed.files[2];
    EXPECT_FALSE(odd.chunks[0].matches(std::string(64, 'a')));
    // An odd hash doesn't match even its own text, while the digest next to it still does.
    EXPECT_FALSE(odd.chunks[0].matches(std::string(64, 'A')));
    EXPECT_TRUE(odd.chunks[1].matches(digest(std::string_view("b"))));
    EXPECT_EQ(odd.odd_hashes.size(), 4u);
}

TEST(PackedRelease, KeepsOnlyFilesForTheFinalCheck) {
    Release release = sample();
    Release files = PackedRelease::pack(Release(release)).files_only();
    // The loop indexes both lists by the same number, so a difference in length must end the test
    // here.
    ASSERT_EQ(files.files.size(), release.files.size());
    for (std::size_t i = 0; i < files.files.size(); ++i) {
        EXPECT_EQ(files.files[i].path, release.files[i].path);
        EXPECT_EQ(files.files[i].hash, release.files[i].hash);
        EXPECT_EQ(files.files[i].size, release.files[i].size);
        EXPECT_TRUE(files.files[i].chunks.empty());
    }
}

} // namespace
} // namespace talvenor
