// What each store keeps across openings: its schema, and events by arrival.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "collect/helpers.h"

namespace talvenor::test {
namespace {

using collect::Change;

// Each case runs once per store in stores(); the tests below that need no particular store are
// plain TESTs.
class StoreTest : public testing::TestWithParam<std::string> {};

TEST_P(StoreTest, RefusesADatabaseOfANewerSchema) {
    Database database(GetParam());
    database.open(); // creates the schema
    database.open(); // and finds it in place
    if (GetParam() == "sqlite") {
        sqlite3* db = nullptr;
        sqlite3_open(database.where().c_str(), &db);
        // Each store keeps its schema version in its own place: SQLite in the file's user_version,
        // PostgreSQL in the talvenor_schema table. Both are raised to 2 behind the collector's
        // back.
        sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    } else {
        pqxx::connection connection(database.where());
        // A nontransaction commits each statement by itself, so the update holds without a commit
        // call.
        pqxx::nontransaction(connection).exec0("UPDATE talvenor_schema SET version = 2");
    }
    // open_store is called directly because the error it returns is what the test reads.
    auto opened = collect::open_store(database.where());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("schema version 2, newer than this collector's 1"), std::string::npos)
        << opened.error().text();
}

TEST_P(StoreTest, PrunesTheEventsThatArrivedBeforeTheRetention) {
    Database database(GetParam());
    // The prune command counts back from the real clock, so the arrival times must be set relative
    // to now rather than fixed.
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto recent = event(code(1), code(1), 1700000000, "play");
    {
        auto store = database.open();
        // Both events carry the same time of their own, 1700000000, and differ in arrival: 10 and
        // 4 days ago. With a limit of 5 days only the first may go; pruning by the event's own
        // time would not tell them apart.
        ASSERT_TRUE(store->apply(std::vector<Change>{{Change::Kind::add, event(code(1), code(2), 1700000000, "play")}},
                                 now - 10 * 86400));
        ASSERT_TRUE(store->apply(std::vector<Change>{{Change::Kind::add, recent}}, now - 4 * 86400));
    }
    Ran pruned = run_collect({"prune", "--older-than", "5", "--database", database.where()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_TRUE(pruned.out.starts_with("deleted 1 events")) << pruned.out;
    EXPECT_EQ(database.events(), std::vector<collect::Event>{recent});
}

// Only a collector that serves makes a database; a mistyped path elsewhere
// must fail rather than report an empty one.
TEST(MissingDatabase, IsRefusedByEveryCommandButAServeThatListens) {
    TempDir dir;
    std::string typo = (dir / "typo.sqlite").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;
    };
    // A port in use by this listener makes serve fail before it serves.
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one, and getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    // The listener stays open until the loop is over. If the port were free, serve would start
    // serving and run_collect would wait for an end that does not come.
    std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const Case cases[] = {
        {"report", {"report", "--database", typo}, "no database at "},
        {"forget", {"forget", code(1), "--database", typo}, "no database at "},
        {"prune", {"prune", "--older-than", "5", "--database", typo}, "no database at "},
        {"serve on a busy port", {"serve", "--database", typo, "--listen", busy}, "cannot listen on "},
    };
    // The file is looked for after each command, so the failure names the one that created it.
    for (const Case& c : cases) {
        Ran ran = run_collect(c.args);
        EXPECT_EQ(ran.status, 1) << c.name;
        EXPECT_NE(ran.err.find(c.error), std::string::npos) << c.name << ": " << ran.err;
        EXPECT_FALSE(std::filesystem::exists(typo)) << c.name;
    }
    ::close(taken);
}

// Each option's description, and each line that goes on with one, starts at
// one column in every command's help.
TEST(Help, DescriptionsStartAtOneColumn) {
    // One set gathers the columns of all four commands, so they must agree with each other and not
    // just within one help text.
    std::set<std::size_t> columns;
    for (const char* command : {"serve", "forget", "prune", "report"}) {
        Ran help = run_collect({command, "--help"});
        ASSERT_EQ(help.status, 0) << command;
        std::istringstream lines(help.out);
        bool in_options = false;
        for (std::string line; std::getline(lines, line);) {
            if (line == "Options:") in_options = true;
            if (!in_options || !line.starts_with("  ")) continue;
            // On an option's line the description follows the first gap of two spaces after the
            // indent. In "  --listen A  text" the single space at 10 is passed over, the gap is
            // found at 12 and the text at 14. A line going on with a description has just its
            // indent to skip. An option without such a gap yields npos, which counts as another
            // column and fails the test.
            std::size_t text = line.starts_with("  --") ? line.find_first_not_of(' ', line.find("  ", 2))
                                                        : line.find_first_not_of(' ');
            columns.insert(text);
            EXPECT_LE(line.size(), 80u) << command << ": " << line;
        }
    }
    // This also fails with 0 columns, when no command printed an "Options:" line.
    EXPECT_EQ(columns.size(), 1u) << "descriptions start at " << columns.size() << " columns";
}

// Only the StoreTest cases are repeated per store; without a PostgreSQL server they run on SQLite
// alone.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
} // namespace talvenor::test
