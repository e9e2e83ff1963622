/*
 * Runs the schema-driven record reader over small JSON texts with a sink that logs its calls as
 * one string. Each case compares that log, or the error text if reading fails, with an expected
 * string, so the order of the calls is checked along with the values. A second test feeds the
 * reader what the JSON writer produced.
 */
#include "base/record_reader.h"

#include <gtest/gtest.h>

#include "base/json_text.h"

namespace talvenor {
namespace {

// A record with a list of texts between two other fields, so that the
// list's end is seen to hand the reading back to its record.
constexpr record::Field FIELDS[] = {
    {"name", record::Type::text},
    {"items", record::Type::text_list, record::Presence::optional},
    {"last", record::Type::text, record::Presence::optional},
};
constexpr record::Schema SCHEMA = {"Listed", FIELDS, record::Form::object, record::Unknown::refused};

// What the sink was told, written out in order.
struct Told : record::Sink {
    std::string calls;
    // A list's items arrive here too, under the index of their list in FIELDS: `x` in `items` is
    // logged as `1:x`, just after the `1:[` of list().
    void text(std::size_t field, std::string&& value) override { calls += std::to_string(field) + ":" + value + " "; }
    void list(std::size_t field) override { calls += std::to_string(field) + ":[ "; }
    void begin() override { calls += "{ "; }
};

TEST(RecordReaderTest, ReadsAListOfTexts) {
    struct Case {
        const char* name;
        std::string_view json;
        std::string_view told; // the calls, or the error
    };
    // Calls follow the order of the text, not of the schema: with `items` first the log is `1:[
    // 0:a`. An empty list still gets its list() call, which tells it from an absent one. Error
    // columns name the last character read: null in columns 22 to 25 gives 25, but the number in
    // column 26 gives 27, as only the next character shows where a number ends.
    const Case cases[] = {
        {"items in order", R"({"name":"a","items":["x","y"],"last":"z"})", "{ 0:a 1:[ 1:x 1:y 2:z "},
        {"empty list is told", R"({"items":[],"name":"a"})", "{ 1:[ 0:a "},
        {"no list", R"({"name":"a"})", "{ 0:a "},
        {"escaped item", R"({"name":"a","items":["\u0444\n"]})", "{ 0:a 1:[ 1:ф\n "},
        {"number item", R"({"name":"a","items":["x",1]})",
         "`items`: invalid type: integer `1`, expected a string at line 1 column 27"},
        {"null item", R"({"name":"a","items":[null]})",
         "`items`: invalid type: null, expected a string at line 1 column 25"},
        {"nested list", R"({"name":"a","items":[[]]})",
         "`items`: invalid type: sequence, expected a string at line 1 column 22"},
        {"object item", R"({"name":"a","items":[{}]})",
         "`items`: invalid type: map, expected a string at line 1 column 22"},
        {"not a list", R"({"name":"a","items":"x"})",
         "`items`: invalid type: string \"x\", expected a sequence at line 1 column 23"},
        {"an object for the list", R"({"name":"a","items":{}})",
         "`items`: invalid type: map, expected a sequence at line 1 column 21"},
        {"twice", R"({"name":"a","items":[],"items":[]})", "duplicate field `items` at line 1 column 30"},
        {"unclosed", R"({"name":"a","items":["x")",
         "[json.exception.parse_error.101] parse error at line 1, column 25: syntax error while parsing array - "
         "unexpected end of input; expected ']'"},
    };
    for (const auto& c : cases) {
        // The log only grows, so each case needs a sink of its own.
        Told told;
        auto read = record::read(c.json, SCHEMA, told);
        EXPECT_EQ(read ? told.calls : read.error().text(), c.told) << c.name;
    }
}

TEST(RecordReaderTest, WrittenListsReadBack) {
    const std::vector<std::string> none, some = {"a", "\"b\"", "в\\г"};
    for (const auto& items : {none, some}) {
        std::string text = json::text_record({{"name", "n"}, {"items", items}});
        Told told;
        ASSERT_TRUE(record::read(text, SCHEMA, told)) << text;
        // For the empty list this is already the full expectation: the list is announced and no
        // item follows.
        std::string expected = "{ 0:n 1:[ ";
        for (const std::string& item : items) expected += "1:" + item + " ";
        EXPECT_EQ(told.calls, expected) << text;
    }
    EXPECT_EQ(json::text_record({{"name", "n"}, {"items", some}}), R"({"name":"n","items":["a","\"b\"","в\\г"]})");
}

} // namespace
} // namespace talvenor
