// The report of a small data set whose figures were worked out by hand, on
// each store, through the real program.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collect/helpers.h"

namespace talvenor::test {
namespace {

using collect::Change;
using collect::Event;
using nlohmann::json;

// Loads 24 fixed events straight into an empty database and runs talvenor-collect over two days of
// them, so that the program's own JSON, page and table are what is checked. load writes through
// the Store, report runs the program and parses its output, and the tests do this on a database of
// their own. The expected figures are tied to data_set by hand: an event added or moved there
// changes the counts, medians and speeds in the cases further down. The suite runs once for each
// store that stores() names.
class ReportTest : public testing::TestWithParam<std::string> {};

constexpr std::uint64_t D = 1699920000; // 2023-11-14 00:00 UTC
constexpr std::uint64_t NEXT = D + 86400;
constexpr std::uint64_t MiB = 1 << 20;

// Three players, A, B and C, over two days. 1.9.0 comes before 1.10.0 as a
// version, after it as a text.
std::vector<Event> data_set() {
    std::string a = code(1), b = code(2), c = code(3);
    unsigned n = 0;
    auto e = [&](std::string client, std::uint64_t at, std::string kind, std::string version, std::uint64_t elapsed = 0,
                 std::uint64_t amount = 0, std::string label = "") {
        return event(std::move(client), code(1000 + n++), at, std::move(kind), std::move(version), elapsed, amount,
                     std::move(label));
    };
    return {
        // Day one, 1.9.0: two installs at 10 and 5 MiB/s.
        e(a, D + 50, "install", "1.9.0", 10, 100 * MiB),
        e(b, D + 60, "install", "1.9.0", 20, 100 * MiB),
        e(c, D + 70, "install_error", ""),
        e(a, D + 100, "launcher", "1.9.0"),
        e(a, D + 200, "play", "1.9.0"),
        // A crash after 5 s and the launcher's rollback one second later.
        e(a, D + 206, "play_error", "1.9.0", 5, 0, "crash"),
        e(a, D + 207, "rollback", "1.9.0"),
        e(b, D + 300, "launcher", "1.9.0"),
        e(b, D + 400, "play", "1.9.0"),
        e(b, D + 500, "play", "1.9.0"),
        // A failure after 40 s: outside the launcher's window, so the
        // rollback soon after is the player's.
        e(b, D + 540, "play_error", "1.9.0", 40, 0, "nonzero"),
        e(b, D + 545, "rollback", "1.9.0"),
        // B updates to 1.10.0 at 4 MiB/s, then repairs it.
        e(b, D + 80000, "update", "1.10.0", 12, 48 * MiB),
        e(b, D + 80001, "repair", "1.10.0", 3, 0),
        // Day two, 1.10.0.
        e(c, NEXT + 5, "launcher", ""),
        // 4 s on the launcher's whole-second clock may have been 4.99 s: too
        // short for a speed.
        e(a, NEXT + 10, "update", "1.10.0", 4, 8 * MiB),
        e(c, NEXT + 20, "install", "1.10.0", 0, 5), // under a second: no speed
        e(a, NEXT + 100, "play", "1.10.0"),
        e(a, NEXT + 103, "play_error", "1.10.0", 2, 0, "signal"),
        e(a, NEXT + 104, "rollback", "1.10.0"),
        e(c, NEXT + 200, "play", "1.10.0"),
        e(c, NEXT + 200, "play_error", "1.10.0", 0, 0, "spawn"),
        // Outside the two days.
        e(a, D - 1, "play", "1.9.0"),
        e(a, NEXT + 86400, "play", "1.9.0"),
    };
}

// The events share one arrival time, 1700000000, which is 22:13:20 on day one. Figures grouped by
// arrival and not by each event's own time would leave day two empty.
void load(const Database& database) {
    std::vector<Change> changes;
    for (const Event& e : data_set()) changes.push_back({Change::Kind::add, e});
    ASSERT_TRUE(database.open()->apply(changes, 1700000000));
}

json report(const Database& database) {
    // The last day is included: the event at NEXT + 200 counts and the one at NEXT + 86400 does
    // not.
    Ran ran = run_collect(
        {"report", "--database", database.where(), "--from", "2023-11-14", "--to", "2023-11-15", "--format", "json"});
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If the program
    // wrote no JSON, parse throws and the test fails there.
    EXPECT_EQ(ran.status, 0) << ran.err;
    return json::parse(ran.out);
}

TEST_P(ReportTest, FiguresOfAFixedDataSet) {
    Database database(GetParam());
    load(database);
    json r = report(database);
    EXPECT_EQ(r["events"], 22);
    EXPECT_EQ(r["clients"], 3);

    json versions = r["versions"];
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0]["version"], "");
    EXPECT_EQ(versions[1]["version"], "1.9.0");
    EXPECT_EQ(versions[2]["version"], "1.10.0");

    struct Expected {
        const char* name;
        json figures;
        int launcher, installs, updates, repairs, starts, failed, automatic, manual, failed_installs, downloads;
        json failed_by_label;
        json share, median_run, speed_median, speed_p90; // null where there is nothing to measure
    };
    const Expected cases[] = {
        {"no version", versions[0], 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, json::object(), nullptr, nullptr, nullptr, nullptr},
        {"1.9.0",
         versions[1],
         2,
         2,
         0,
         0,
         3,
         2,
         1,
         1,
         0,
         2,
         {{"crash", 1}, {"nonzero", 1}},
         2.0 / 3,
         22.5,
         7.5 * MiB,
         9.5 * MiB},
        {"1.10.0",
         versions[2],
         0,
         1,
         2,
         1,
         2,
         2,
         1,
         0,
         0,
         1,
         {{"signal", 1}, {"spawn", 1}},
         1.0,
         1.0,
         4.0 * MiB,
         4.0 * MiB},
        {"all",
         r["total"],
         3,
         3,
         2,
         1,
         5,
         4,
         2,
         1,
         1,
         3,
         {{"crash", 1}, {"nonzero", 1}, {"signal", 1}, {"spawn", 1}},
         0.8,
         3.5,
         5.0 * MiB,
         9.0 * MiB},
    };
    auto near = [](const json& got, const json& want) {
        return want.is_null() ? got.is_null()
                              : got.is_number() && std::abs(got.get<double>() - want.get<double>()) <
                                                       1e-6 * std::max(1.0, want.get<double>());
    };
    for (const auto& c : cases) {
        const json& f = c.figures;
        EXPECT_EQ(f["launcher"], c.launcher) << c.name;
        EXPECT_EQ(f["installs"], c.installs) << c.name;
        EXPECT_EQ(f["updates"], c.updates) << c.name;
        EXPECT_EQ(f["repairs"], c.repairs) << c.name;
        EXPECT_EQ(f["starts"], c.starts) << c.name;
        EXPECT_EQ(f["failed"], c.failed) << c.name;
        EXPECT_EQ(f["failed_by_label"], c.failed_by_label) << c.name;
        EXPECT_EQ(f["automatic_rollbacks"], c.automatic) << c.name;
        EXPECT_EQ(f["manual_rollbacks"], c.manual) << c.name;
        EXPECT_EQ(f["failed_installs"], c.failed_installs) << c.name;
        EXPECT_EQ(f["downloads"], c.downloads) << c.name;
        EXPECT_TRUE(near(f["failed_share"], c.share)) << c.name << ": " << f["failed_share"];
        EXPECT_TRUE(near(f["median_failed_run_s"], c.median_run)) << c.name << ": " << f["median_failed_run_s"];
        EXPECT_TRUE(near(f["speed_median_bytes_s"], c.speed_median)) << c.name << ": " << f["speed_median_bytes_s"];
        EXPECT_TRUE(near(f["speed_p90_bytes_s"], c.speed_p90)) << c.name << ": " << f["speed_p90_bytes_s"];
    }
    // Where each player is now: A rolled back from 1.10.0 to 1.9.0; B and
    // C are on 1.10.0; C's failed first install no longer counts.
    EXPECT_EQ(versions[0]["players"], 0);
    EXPECT_EQ(versions[1]["players"], 1);
    EXPECT_EQ(versions[2]["players"], 2);
    EXPECT_EQ(r["total"]["players"], 3);
    EXPECT_EQ(r["speed_min_elapsed_s"], 10);
    EXPECT_EQ(r["days"], json::parse(R"([
        {"day": "2023-11-14", "clients": 3, "launcher": 2, "starts": 3},
        {"day": "2023-11-15", "clients": 2, "launcher": 1, "starts": 2}])"));
}

TEST_P(ReportTest, PageAndTableShowSendersTextsInert) {
    Database database(GetParam());
    load(database);
    Event hostile = event(code(9), code(9), D + 1, "play", "<script>alert(1)</script>\x1b[2J");
    ASSERT_TRUE(database.open()->apply(std::vector<Change>{{Change::Kind::add, hostile}}, 1700000000));
    TempDir out;
    Ran html = run_collect({"report", "--database", database.where(), "--from", "2023-11-14", "--to", "2023-11-15",
                            "--format", "html", "--output", (out / "report.html").string()});
    ASSERT_EQ(html.status, 0) << html.err;
    std::string page = read_file(out / "report.html");
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    std::size_t plots = 0;
    for (std::size_t at = 0; (at = page.find("<svg", at)) != std::string::npos; ++at) ++plots;
    EXPECT_EQ(plots, 3u);

    Ran table = run_collect({"report", "--database", database.where(), "--from", "2023-11-14", "--to", "2023-11-15"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos);
    EXPECT_LT(table.out.find("\n1.9.0 "), table.out.find("\n1.10.0 "));
    EXPECT_NE(table.out.find("\n(before first install) "), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("(none)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("only from downloads of 10 s or more"), std::string::npos) << table.out;
}

// The player's clock counts whole seconds, so an update and the rollback
// that undoes it can share one; the event codes are random and say nothing
// of their order. The rollback is the later one.
TEST_P(ReportTest, ARollbackInTheSecondOfTheUpdateItUndoesComesAfterIt) {
    Database database(GetParam());
    std::string a = code(1);
    std::vector<Change> changes{
        {Change::Kind::add, event(a, code(50), D + 10, "install", "1.9.0")},
        {Change::Kind::add, event(a, code(52), D + 20, "update", "1.10.0")},
        {Change::Kind::add, event(a, code(51), D + 20, "rollback", "1.10.0")},
    };
    ASSERT_TRUE(database.open()->apply(changes, 1700000000));
    json r = report(database);
    std::map<std::string, int> players;
    for (const json& v : r["versions"]) players[v["version"].get<std::string>()] = v["players"].get<int>();
    EXPECT_EQ(players["1.9.0"], 1);
    EXPECT_EQ(players["1.10.0"], 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReportTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
} // namespace talvenor::test
