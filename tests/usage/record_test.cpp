// The usage file: what reads as on, how it is written, and switching
// statistics on and off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <string>

#include "support/fixtures.h"
#include "usage/collector.h"
#include "usage/helpers.h"
#include "usage/usage.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;

// Checks the usage file as the switch for statistics: a file that load() accepts means on, and a
// missing or rejected one means off. The table of cases builds its texts with small string helpers
// and asks load() and enabled(), which must agree. The later tests go through save(), opt_in() and
// send_event(), then look at the file's bytes, mode or existence. Where an event is recorded,
// wait_idle() comes before the checks, since a sender thread could still be changing the file.
constexpr const char* CLIENT = "0123456789abcdef0123456789abcdef";

// A valid record padded with spaces to exactly `size` bytes.
std::string padded_record(std::size_t size) {
    std::string text = std::string("{\"client\":\"") + CLIENT + "\",\"pending\":[]}";
    // The bare record is 58 bytes, so a size of 65536 puts 65478 spaces behind the opening brace,
    // where JSON allows them. `size` must be at least 58: below that the unsigned subtraction
    // wraps and insert() throws.
    text.insert(1, size - text.size(), ' ');
    return text;
}

// The one closing brace is the last character, so a case can append a member by replacing "}".
const std::string MESSAGE =
    R"({"client":"c","id":"i","at":5,"kind":"play","os":"linux","version":"","elapsed":0,"amount":0})";

std::string with_message(std::string message) { return R"({"client":"c","pending":[)" + message + "]}"; }

std::string replace(std::string text, const std::string& from, const std::string& to) {
    // Replaces the first match only. If `from` does not occur, find() returns npos and replace()
    // throws std::out_of_range, so a case that no longer fits MESSAGE cannot pass unnoticed.
    text.replace(text.find(from), from.size(), to);
    return text;
}

struct LoadCase {
    const char* name;
    std::optional<std::string> content; // none: no file at all
    bool on;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoadCase; failures then show the case name.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, ReadsAsOnOnlyForAValidRecordWithinTheLimit) {
    TempDir dir;
    fs::path path = dir / "usage.json";
    // No content means no file, which keeps "missing" apart from "empty_file", where a file of
    // zero bytes exists.
    if (GetParam().content) write_file(path, *GetParam().content);
    EXPECT_EQ(usage::load(path).has_value(), GetParam().on);
    EXPECT_EQ(usage::enabled(path), GetParam().on);
}

// Some cases sit right at a limit: 65536 bytes read as on and 65537 as off, and
// 18446744073709551616 is 2^64, one more than an unsigned 64-bit `at` can hold. The names become
// test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTest,
    ::testing::Values(
        LoadCase{"missing", std::nullopt, false}, LoadCase{"empty_queue", R"({"client":"c","pending":[]})", true},
        LoadCase{"other_members_ignored", R"({"v":2,"client":"c","pending":[],"x":{}})", true},
        LoadCase{"message_without_label", with_message(MESSAGE), true},
        LoadCase{"message_with_label", with_message(replace(MESSAGE, "}", R"(,"label":"crash"})")), true},
        LoadCase{"message_members_ignored", with_message(replace(MESSAGE, "}", R"(,"seat":{"row":[1]}})")), true},
        LoadCase{"exactly_the_limit", padded_record(65536), true},
        LoadCase{"one_byte_over_the_limit", padded_record(65537), false}, LoadCase{"empty_file", "", false},
        LoadCase{"not_json", "client=c", false}, LoadCase{"trailing_bytes", R"({"client":"c","pending":[]}x)", false},
        LoadCase{"array", "[]", false}, LoadCase{"no_client", R"({"pending":[]})", false},
        LoadCase{"client_not_string", R"({"client":7,"pending":[]})", false},
        LoadCase{"no_pending", R"({"client":"c"})", false},
        LoadCase{"pending_not_array", R"({"client":"c","pending":{}})", false},
        LoadCase{"message_not_object", with_message("1"), false},
        LoadCase{"message_without_id", with_message(replace(MESSAGE, R"("id":"i",)", "")), false},
        LoadCase{"negative_at", with_message(replace(MESSAGE, R"("at":5)", R"("at":-5)")), false},
        LoadCase{"fractional_amount", with_message(replace(MESSAGE, R"("amount":0)", R"("amount":0.5)")), false},
        LoadCase{"at_beyond_64_bits", with_message(replace(MESSAGE, R"("at":5)", R"("at":18446744073709551616)")),
                 false},
        LoadCase{"label_not_string", with_message(replace(MESSAGE, "}", R"(,"label":null})")), false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Record, IsWrittenCompactInFixedOrderWithMode0600) {
    TempDir dir;
    fs::path path = dir / "a" / "b" / "usage.json";
    usage::Record record{.client = CLIENT, .pending = {message_at(7, "crash"), message_at(8, "")}};
    record.pending[1].elapsed = 12;
    // The largest unsigned 64-bit value. A detour through a double would round it, which the text
    // comparison and the load() below would both show.
    record.pending[1].amount = 18446744073709551615u;
    record.pending[1].version = "1.2.3 \"beta\"";

    ASSERT_TRUE(usage::save(path, record));

    EXPECT_EQ(read_file(path),
              std::string("{\"client\":\"") + CLIENT + "\",\"pending\":[" + "{\"client\":\"" + CLIENT +
                  "\",\"id\":\"id-crash\",\"at\":7,\"kind\":\"play\","
                  "\"os\":\"linux\",\"version\":\"1.0.0\",\"elapsed\":0,\"amount\":0,\"label\":\"crash\"}," +
                  "{\"client\":\"" + CLIENT +
                  "\",\"id\":\"id-\",\"at\":8,\"kind\":\"play\","
                  "\"os\":\"linux\",\"version\":\"1.2.3 \\\"beta\\\"\",\"elapsed\":12,"
                  "\"amount\":18446744073709551615}]}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(usage::load(path), record);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

TEST(Record, SaveFailsWhenTheDirectoryCannotBeMade) {
    TempDir dir;
    // A regular file stands where save() needs a directory. That fails for root too, unlike a
    // directory closed by its permission bits.
    write_file(dir / "blocker", "");
    EXPECT_FALSE(usage::save(dir / "blocker" / "usage.json", usage::Record{.client = CLIENT, .pending = {}}));
}

TEST(OptIn, OnWritesAFreshRecordWithARandomClientCode) {
    TempDir dir;
    fs::path first = dir / "one" / "usage.json";
    fs::path second = dir / "two" / "usage.json";
    ASSERT_TRUE(usage::opt_in(first, usage::Switch::on, {}));
    ASSERT_TRUE(usage::opt_in(second, usage::Switch::on, {}));

    std::smatch match;
    std::string text = read_file(first);
    // The match keeps iterators into `text`, so that string must outlive it. Group 1 is the client
    // code of the first file.
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"re(\{"client":"([0-9a-f]{32})","pending":\[\]\})re")))
        << text;
    EXPECT_NE(usage::load(second)->client, match[1].str());
    EXPECT_TRUE(usage::enabled(first));
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OptIn, OnTwiceKeepsTheClientCodeAndTheQueue) {
    // A 500 leaves the event in the queue, so the second switch-on has something it could lose.
    Collector collector({500});
    TempDir dir;
    fs::path path = dir / "usage.json";
    ASSERT_TRUE(usage::opt_in(path, usage::Switch::on, {}));
    usage::send_event(path, "launcher", "", 0, 0, "", local_options(collector.url()));
    usage::wait_idle();
    auto before = usage::load(path);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->pending.size(), 1u);

    ASSERT_TRUE(usage::opt_in(path, usage::Switch::on, {}));

    EXPECT_EQ(usage::load(path), before);
}

TEST(OptIn, OffDeletesTheFileAndSucceedsWithoutOne) {
    TempDir dir;
    fs::path path = dir / "usage.json";
    ASSERT_TRUE(usage::opt_in(path, usage::Switch::on, {}));
    ASSERT_TRUE(usage::opt_in(path, usage::Switch::off, nowhere()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(usage::enabled(path));
    EXPECT_TRUE(usage::opt_in(path, usage::Switch::off, nowhere()));
    EXPECT_TRUE(usage::opt_in(dir / "missing" / "usage.json", usage::Switch::off, nowhere()));
}

TEST(OptIn, OffReportsAFileThatCannotBeDeleted) {
    TempDir dir;
    fs::path path = dir / "usage.json";
    // Makes usage.json a directory with an entry in it, which a plain remove refuses.
    write_file(path / "inside", "");
    EXPECT_FALSE(usage::opt_in(path, usage::Switch::off, nowhere()));
}

TEST(OptIn, OffDeletesAnUnreadableFileToo) {
    TempDir dir;
    fs::path path = dir / "usage.json";
    // No client code can be read from this text, so deleting must not depend on load() succeeding.
    write_file(path, "not a record");
    ASSERT_TRUE(usage::opt_in(path, usage::Switch::off, nowhere()));
    EXPECT_FALSE(fs::exists(path));
}

TEST(Off, RecordsNothingSendsNothingAndStartsNoSender) {
    Collector collector({204});
    TempDir dir;
    fs::path path = dir / "usage.json";
    // The counter may already have been raised by other tests in this process, so the check
    // compares with this value and not with zero.
    std::uint64_t senders = usage::senders_started();

    usage::send_event(path, "play", "1.0.0", 0, 0, "", local_options(collector.url()));
    usage::wait_idle();

    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(usage::enabled(path));
    EXPECT_EQ(usage::senders_started(), senders);
    EXPECT_TRUE(collector.received().empty());
}

TEST(Off, AnOversizedFileReadsAsOffAndIsReplacedBySwitchingOn) {
    Collector collector({204});
    TempDir dir;
    fs::path path = dir / "usage.json";
    std::string big = padded_record(65537);
    write_file(path, big);
    std::uint64_t senders = usage::senders_started();

    EXPECT_FALSE(usage::enabled(path));
    usage::send_event(path, "play", "1.0.0", 0, 0, "", local_options(collector.url()));
    usage::wait_idle();
    EXPECT_EQ(read_file(path), big) << "events are dropped while off";
    EXPECT_EQ(usage::senders_started(), senders);
    EXPECT_TRUE(collector.received().empty());

    ASSERT_TRUE(usage::opt_in(path, usage::Switch::on, {}));
    auto record = usage::load(path);
    ASSERT_TRUE(record);
    // The oversized file held CLIENT in readable form, so a different code shows that switching on
    // took nothing over from it.
    EXPECT_NE(record->client, CLIENT);
    EXPECT_EQ(record->client.size(), 32u);
    EXPECT_TRUE(record->pending.empty());
}

} // namespace
} // namespace talvenor::test
