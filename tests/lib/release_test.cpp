/*
 * Fixes the JSON form of a release from both sides. Written records must have an exact key order
 * and exact escapes, and must read back equal. Reading is then tried on hand-made texts: records
 * given as arrays, unknown keys, an optional flag, malformed input with the message it must give,
 * and very deep nesting. The hand-made texts come from one valid catalogue, in which a case
 * changes a single place or the file list.
 */
#include "lib/catalogue/release.h"

#include <gtest/gtest.h>

#include "support/releases.h"

namespace talvenor {
namespace {

// Has the length and characters of a digest but belongs to no content; reading a catalogue doesn't
// need any.
const std::string H64(64, 'a');

std::string chunk_json(std::uint32_t size) {
    return "{\"size\":" + std::to_string(size) + ",\"hash\":\"" + H64 + "\"}";
}

// A valid catalogue with one file, with `files` replaceable by the case.
std::string catalogue(std::string_view files = "") {
    // The chunk lists write `size` first and the file writes it last. The replacements in
    // RefusesMalformedCatalogues tell the two apart by this, so keep the order.
    std::string file = "{\"path\":\"talvenor.x86_64\",\"hash\":\"" + H64 + "\",\"chunks\":[" + chunk_json(5) +
                       "],\"objects\":[" + chunk_json(5) + "],\"size\":5}";
    // An empty argument stands for the default file, not for an empty list.
    return "{\"platform\":\"linux\",\"channel\":\"stable\",\"version\":\"1.0.0\",\"title\":\"t\",\"notes\":\"n\",\"files\":[" +
           (files.empty() ? file : std::string(files)) + "]}";
}

TEST(ReleaseJson, WritesCompactKeysInOrderAndReadsBackEqual) {
    Release release = test::release_of({test::asset_of("talvenor.x86_64", "game"), test::asset_of("empty.dat", "")});
    release.title = "Обновление «Вьюга»";
    // The space after \x7f is needed: a hex escape takes in every hex digit that follows, and the
    // `e` of `end` is one.
    release.notes = std::string("quote\" backslash\\ \b\f\n\r\t \x01\x1f\x7f end");
    std::string text = release.write();

    // 56 is the length of these three fields with the opening brace: 19 + 19 + 18.
    EXPECT_EQ(text.substr(0, 56), "{\"platform\":\"linux\",\"channel\":\"stable\",\"version\":\"1.0.0\"");
    EXPECT_NE(text.find("\"title\":\"Обновление «Вьюга»\""), std::string::npos) << "Cyrillic stays UTF-8";
    EXPECT_NE(text.find(R"("notes":"quote\" backslash\\ \b\f\n\r\t \u0001\u001f)"
                        "\x7f"
                        R"( end")"),
              std::string::npos)
        << text;
    // An empty file keeps both lists as `[]`; they are not left out.
    EXPECT_NE(text.find("\"chunks\":[],\"objects\":[],\"size\":0}"), std::string::npos);
    // The search starts at `files` because the title and notes before it rightly hold spaces. The
    // paths used here must therefore have none.
    EXPECT_EQ(text.find(' ', text.find("\"files\"")), std::string::npos) << "no whitespace outside strings";

    auto back = Release::read(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, release);
    EXPECT_EQ(back->write(), text) << "writing twice gives the same bytes";
}

// Older launchers ignore the key, and a release without such files keeps
// the bytes (and so the digests) it always had.
TEST(ReleaseJson, ExecutableFlagIsWrittenOnlyWhenSetAndReadInBothForms) {
    Release release =
        test::release_of({test::asset_of("talvenor.x86_64", "game"), test::asset_of("bin/helper.sh", "x")});
    release.files[1].executable = true;
    std::string text = release.write();
    EXPECT_NE(text.find("\"size\":1,\"executable\":true}"), std::string::npos) << text;
    // First and last occurrence being the same means there is just one. The check above has
    // already ruled out that there is none.
    EXPECT_EQ(text.find("\"executable\""), text.rfind("\"executable\"")) << "once, for the helper only";
    auto back = Release::read(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, release);

    // Left open on purpose: each tail below closes the array, with five values or with the flag as
    // a sixth. Five must read as false.
    std::string file = "[\"bin/helper.sh\",\"" + H64 + "\",[],[],0";
    for (const auto& [tail, executable] : {std::pair{"]", false}, {",false]", false}, {",true]", true}}) {
        auto read = Release::read(catalogue(file + tail));
        ASSERT_TRUE(read) << tail << ": " << read.error().text();
        EXPECT_EQ(read->files.at(0).executable, executable) << tail;
    }
}

TEST(ReleaseJson, AcceptsArraysOfValuesUnknownKeysAndWhitespace) {
    // The forms may be mixed: the file and its chunk are arrays, while the entry in the second
    // list is an object with its keys in reverse order. All values equal those of catalogue(), so
    // both texts must give the same release.
    std::string as_arrays = "[\"linux\",\"stable\",\"1.0.0\",\"t\",\"n\",[[\"talvenor.x86_64\",\"" + H64 + "\",[[5,\"" +
                            H64 + "\"]],[{\"hash\":\"" + H64 + "\",\"size\":5}],5]]]";
    auto a = Release::read(as_arrays);
    ASSERT_TRUE(a) << a.error().text();
    auto b = Release::read(" \n" + catalogue().insert(1, "\"extra\":{\"deep\":[1,{\"x\":null}]},") + "\n\t ");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*a, *b);
    // Two releases that both lost their blocks would also be equal, so one value is checked by
    // itself.
    EXPECT_EQ(a->files.at(0).chunks.at(0).size, 5u);
}

TEST(ReleaseJson, RefusesMalformedCatalogues) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    std::string c = catalogue();
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string out = c;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    // `,"size":5}]` fits only the file's own size, since a chunk's follows a brace. A number of
    // the right kind but out of range is an invalid value (-5, or 2^32 for a chunk), while 5.0 and
    // 5e0 are an invalid type although they equal 5. A short array is told of 5 elements, the
    // fewest allowed, and a long one of 6, the most. In the map case the old list moves under the
    // unknown key `x`, which keeps the JSON well formed.
    const Case cases[] = {
        {"missing key", replace("\"title\":\"t\",", ""), "missing field `title` at line 1 column "},
        {"repeated key", replace("\"title\":\"t\",", "\"title\":\"t\",\"title\":\"u\","),
         "duplicate field `title` at line 1 column "},
        {"null", replace("\"title\":\"t\"", "\"title\":null"),
         "`title`: invalid type: null, expected a string at line 1 column "},
        {"number for string", replace("\"notes\":\"n\"", "\"notes\":7"),
         "`notes`: invalid type: integer `7`, expected a string at line 1 column "},
        {"string for size", replace(",\"size\":5}]", ",\"size\":\"5\"}]"),
         "`size`: invalid type: string \"5\", expected u64 at line 1 column "},
        {"negative size", replace(",\"size\":5}]", ",\"size\":-5}]"),
         "`size`: invalid value: integer `-5`, expected u64 at line 1 column "},
        {"fraction", replace(",\"size\":5}]", ",\"size\":5.0}]"),
         "`size`: invalid type: floating point `5.0`, expected u64 at line 1 column "},
        {"exponent", replace(",\"size\":5}]", ",\"size\":5e0}]"),
         "`size`: invalid type: floating point `5e0`, expected u64 at line 1 column "},
        {"chunk size above u32", replace("{\"size\":5,", "{\"size\":4294967296,"),
         "`size`: invalid value: integer `4294967296`, expected u32 at line 1 column "},
        {"short array form", catalogue("[\"talvenor.x86_64\",\"" + H64 + "\",[],[]]"),
         "invalid length 4, expected struct Asset with 5 elements at line 1 column "},
        {"long array form", catalogue("[\"talvenor.x86_64\",\"" + H64 + "\",[],[],0,true,1]"),
         "invalid length 7, expected struct Asset with 6 elements at line 1 column "},
        {"executable as a number", catalogue("[\"talvenor.x86_64\",\"" + H64 + "\",[],[],0,1]"),
         "`executable`: invalid type: integer `1`, expected a boolean at line 1 column "},
        {"object for list", replace("\"files\":[", "\"files\":{\"a\":1},\"x\":["),
         "`files`: invalid type: map, expected a sequence at line 1 column "},
        {"top level string", "\"release\"",
         "invalid type: string \"release\", expected struct Release at line 1 column 9"},
        {"trailing text", c + " x", "[json.exception.parse_error.101] parse error"},
        {"invalid UTF-8", replace("\"t\"", "\"\xff\""), "[json.exception.parse_error.101] parse error"},
    };
    for (const auto& k : cases) {
        auto result = Release::read(k.text);
        EXPECT_FALSE(result) << k.name;
        if (result) continue;
        // rfind() from position 0 tests for a prefix, so most messages can stop before the column,
        // which would change with the catalogue's text.
        EXPECT_EQ(result.error().text().rfind(k.error, 0), 0u) << k.name << ": " << result.error().text();
    }
}

TEST(ReleaseJson, ErrorsNameTheLineAndColumn) {
    auto result = Release::read("{\n  \"platform\": \"linux\",\n  \"channel\": null\n}");
    ASSERT_FALSE(result);
    // Columns count from 1 in their own line: null takes columns 14 to 17, and its last character
    // is named. The fields still missing are not reported, as the null comes first.
    EXPECT_EQ(result.error().text(), "`channel`: invalid type: null, expected a string at line 3 column 17");
}

TEST(ReleaseJson, DeepNestingInUnknownKeysIsNotRecursion) {
    // A reader that called itself for each of the 100,000 levels could run out of stack here, even
    // though the key is unknown and its value is dropped.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto result = Release::read(catalogue().insert(1, "\"x\":" + deep + ","));
    ASSERT_TRUE(result) << result.error().text();
}

} // namespace
} // namespace talvenor
