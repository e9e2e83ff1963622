// What each store keeps across openings: its schema, and events by arrival.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "collect/helpers.h"

namespace talvenor::test {
namespace {

using collect::Change;

// Checks what a store remembers from one opening to the next: its schema version and the arrival
// time of each event. One test raises the version behind the store's back, the other sets arrival
// times by hand and lets the prune command judge them.
class StoreTest : public testing::TestWithParam<std::string> {};

TEST_P(StoreTest, RefusesADatabaseOfANewerSchema) {
    Database database(GetParam());
    database.open(); // creates the schema
    database.open(); // and finds it in place
    // SQLite keeps the version in the file's user_version, PostgreSQL in a table. Both are set to
    // 2, one above this collector's own.
    if (GetParam() == "sqlite") {
        sqlite3* db = nullptr;
        sqlite3_open(database.where().c_str(), &db);
        sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    } else {
        pqxx::connection connection(database.where());
        pqxx::nontransaction(connection).exec0("UPDATE talvenor_schema SET version = 2");
    }
    // open_store hands back the error that is checked here; Database::open gives just a Store.
    auto opened = collect::open_store(database.where());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().text().find("schema version 2, newer than this collector's 1"), std::string::npos)
        << opened.error().text();
}

TEST_P(StoreTest, PrunesTheEventsThatArrivedBeforeTheRetention) {
    Database database(GetParam());
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // Both events carry the same time of their own, so only their arrival can tell them apart.
    auto recent = event(code(1), code(1), 1700000000, "play");
    {
        // Arrivals are set from the real clock, which prune counts back from: 10 days ago is past
        // the 5 days kept, 4 days ago is not.
        auto store = database.open();
        ASSERT_TRUE(store->apply(std::vector<Change>{{Change::Kind::add, event(code(1), code(2), 1700000000, "play")}},
                                 now - 10 * 86400));
        ASSERT_TRUE(store->apply(std::vector<Change>{{Change::Kind::add, recent}}, now - 4 * 86400));
    }
    Ran pruned = run_collect({"prune", "--older-than", "5", "--database", database.where()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_TRUE(pruned.out.starts_with("deleted 1 events")) << pruned.out;
    EXPECT_EQ(database.events(), std::vector<collect::Event>{recent});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
} // namespace talvenor::test
