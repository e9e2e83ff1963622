// The launcher's own sender against the real collector: what the launcher
// queued ends up in the database, member for member, and leaves the queue.

#include <algorithm>

#include <gtest/gtest.h>

#include "base/http.h"
#include "collect/helpers.h"
#include "usage/usage.h"

namespace talvenor::test {
namespace {

// The parameter is a store name from stores(), so each case runs once per store, against a
// Database of its own.
class SenderTest : public testing::TestWithParam<std::string> {};

// The clock stands still at 1700000000, so queueing and sending see the same second however long
// the test takes.
usage::Options options_for(const std::string& collector) {
    usage::Options options;
    options.collector = collector;
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    return options;
}

TEST_P(SenderTest, DeliversTheLaunchersQueueAndEmptiesIt) {
    http_init();
    TempDir home;
    auto file = home / "usage.json";
    ASSERT_TRUE(usage::opt_in(file, usage::Switch::on, {}));
    // Queued while nothing listens, so the messages can be read back first.
    usage::Options nowhere = options_for("http://127.0.0.1:1/measure");
    usage::send_event(file, "launcher", "", 0, 0, "", nowhere);
    usage::send_event(file, "install", "1.4.0", 200000, 314572800, "", nowhere);
    usage::send_event(file, "play_error", "1.4.0", 3, 0, "signal", nowhere);
    usage::send_event(file, "unknown", "1.4.0", 0, 0, "", nowhere); // the collector refuses it: 400
    usage::wait_idle();
    // This copy is taken before send empties the file, and is what the database is compared with
    // afterwards.
    auto queued = usage::load(file);
    ASSERT_TRUE(queued);
    ASSERT_EQ(queued->pending.size(), 4u);

    Database database(GetParam());
    Serving collector(database);
    // One of the four messages is refused with 400, yet send must return true and leave nothing
    // pending: a refusal takes a message out of the queue just as a 204 does.
    ASSERT_TRUE(usage::send(file, options_for(collector.url()))) << collector.errors();

    auto left = usage::load(file);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->pending.empty());
    // Three of the four queued messages are expected. They are sorted by id because
    // database.events() returns event code order, which need not be the order of queueing.
    std::vector<collect::Event> expected;
    for (const auto& m : queued->pending)
        if (m.kind != "unknown")
            expected.push_back({m.client, m.id, m.at, m.kind, m.os, m.version, m.elapsed, m.amount, m.label});
    std::ranges::sort(expected, {}, &collect::Event::id);
    EXPECT_EQ(database.events(), expected);
    EXPECT_EQ(expected[0].client, queued->client);
}

TEST_P(SenderTest, SwitchingOffDeletesTheClientsEventsAtTheCollector) {
    http_init();
    TempDir home;
    auto file = home / "usage.json";
    Database database(GetParam());
    Serving collector(database);
    // Another client's event goes straight into the store, so a deletion that reached beyond the
    // launcher's own client would show in the last check.
    collect::Event other = event(code(7), code(70), 1700000000, "play");
    ASSERT_TRUE(database.open()->apply(std::vector<collect::Change>{{collect::Change::Kind::add, other}}, 1700000000));
    ASSERT_TRUE(usage::opt_in(file, usage::Switch::on, {}));
    usage::send_event(file, "launcher", "", 0, 0, "", options_for(collector.url()));
    usage::wait_idle();
    // Two events are this one and the launcher's. Without this check the test could pass although
    // the launcher's event never arrived.
    ASSERT_EQ(database.events().size(), 2u) << collector.errors();

    // Switching off needs the collector's address too, since the deletion is checked there as well
    // as in the local file.
    ASSERT_TRUE(usage::opt_in(file, usage::Switch::off, options_for(collector.url())));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(database.events(), std::vector<collect::Event>{other});
}

INSTANTIATE_TEST_SUITE_P(Stores, SenderTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
} // namespace talvenor::test
