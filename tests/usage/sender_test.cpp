// Recording events and delivering them to a collector on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "usage/collector.h"
#include "usage/helpers.h"
#include "usage/usage.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;
using usage::Switch;

// The label of each request's message, in the order the collector saw them.
std::vector<std::string> sent_labels(const Collector& collector) {
    std::vector<std::string> labels;
    for (const auto& r : collector.received()) {
        // Switching off sends a DELETE, which carries no event.
        if (r.method != "POST") continue;
        auto at = r.body.find("\"label\":\"");
        // The searched key is 9 characters long, so the label starts at `at + 9` and ends before
        // the next quote: with `at` 200, "crash" starts at 209, its closing quote is at 214, and
        // the length is 214 - 200 - 9 = 5. A message without a label adds an empty string, which
        // keeps one entry per POST. Test labels must not contain quotes.
        labels.push_back(at == std::string::npos ? std::string()
                                                 : r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9));
    }
    return labels;
}

class Sender : public ::testing::Test {
protected:
    // Runs after the test body's locals, the collector among them, are gone but before `dir` is
    // destroyed, so no sender still works on the file while its directory is removed or the next
    // test starts.
    void TearDown() override { usage::wait_idle(); }

    void switch_on() { ASSERT_TRUE(usage::opt_in(path, Switch::on, {})); }

    void record(const Collector& collector, const std::string& label, std::uint64_t now = NOW) {
        usage::send_event(path, "play", "1.0.0", 0, 0, label, local_options(collector.url(), now));
    }

    // Must stay above `path`, whose initializer uses it: members are initialized in the order of
    // their declaration.
    TempDir dir;
    fs::path path = dir / "usage.json";
};

TEST_F(Sender, PostsEachMessageAsCompactJson) {
    Collector collector({204});
    switch_on();
    std::string client = usage::load(path)->client;

    usage::send_event(path, "play_error", "1.2.3", 200000, 0, "crash", local_options(collector.url()));
    // Lets the first event finish before the second is recorded, so received[0] and received[1]
    // are known to be these two.
    usage::wait_idle();
    usage::send_event(path, "install", "", 5, 123456789, "", local_options(collector.url(), NOW + 1));
    usage::wait_idle();

    auto received = collector.received();
    ASSERT_EQ(received.size(), 2u);
    for (const auto& r : received) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/measure");
        EXPECT_EQ(r.content_type, "application/json");
    }
    // The id is random, so it is cut out of the body, 32 characters after the 6-character key, and
    // put back into the expected text below.
    auto id_of = [](const std::string& body) { return body.substr(body.find("\"id\":\"") + 6, 32); };
    std::string first = id_of(received[0].body), second = id_of(received[1].body);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(received[0].body, "{\"client\":\"" + client + "\",\"id\":\"" + first +
                                    "\",\"at\":1700000000,\"kind\":\"play_error\",\"os\":\"linux\","
                                    "\"version\":\"1.2.3\",\"elapsed\":86400,\"amount\":0,\"label\":\"crash\"}");
    EXPECT_EQ(received[1].body, "{\"client\":\"" + client + "\",\"id\":\"" + second +
                                    "\",\"at\":1700000001,\"kind\":\"install\",\"os\":\"linux\","
                                    "\"version\":\"\",\"elapsed\":5,\"amount\":123456789}");
    EXPECT_TRUE(usage::load(path)->pending.empty());
}

TEST_F(Sender, StoresTheCappedElapsedAndLeavesAnEmptyLabelOut) {
    Collector collector({500});
    switch_on();
    usage::send_event(path, "play_error", "1.2.3", 200000, 0, "", local_options(collector.url()));
    usage::wait_idle();

    auto record = usage::load(path);
    ASSERT_EQ(record->pending.size(), 1u);
    EXPECT_EQ(record->pending[0].elapsed, 86400u);
    std::string text = read_file(path);
    // The brace right after the amount shows that no member follows it.
    EXPECT_NE(text.find("\"elapsed\":86400,\"amount\":0}"), std::string::npos) << text;
    EXPECT_EQ(text.find("label"), std::string::npos) << text;
}

struct StatusCase {
    const char* name;
    int status;
    bool removed;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from Sender.
class Status : public Sender, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Status, EndsTheEventsLifeOnlyFor204And400) {
    // The collector repeats this status for later requests, so a second POST would show up in
    // sent_labels().
    Collector collector({GetParam().status});
    switch_on();
    record(collector, "first");
    usage::wait_idle();

    EXPECT_EQ(sent_labels(collector), std::vector<std::string>{"first"}) << "one request, never a redirect";
    EXPECT_EQ(pending_labels(path),
              GetParam().removed ? std::vector<std::string>{} : std::vector<std::string>{"first"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Status,
                         ::testing::Values(StatusCase{"delivered", 204, true}, StatusCase{"refused", 400, true},
                                           StatusCase{"ok_is_not_delivered", 200, false},
                                           StatusCase{"redirect", 302, false}, StatusCase{"not_found", 404, false},
                                           StatusCase{"server_error", 500, false},
                                           StatusCase{"unavailable", 503, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Sender, AFailedMessageStaysFirstAndGoesBeforeTheNextEvent) {
    // The 500 answers the first try and the 204 everything after it: "first" fails, then goes
    // again ahead of "second", which makes three requests for two events.
    Collector collector({500, 204});
    switch_on();
    record(collector, "first");
    usage::wait_idle();
    ASSERT_EQ(pending_labels(path), std::vector<std::string>{"first"});

    record(collector, "second");
    usage::wait_idle();

    EXPECT_EQ(sent_labels(collector), (std::vector<std::string>{"first", "first", "second"}));
    EXPECT_TRUE(pending_labels(path).empty());
}

TEST_F(Sender, AnExpiredTimeLimitKeepsTheMessage) {
    Collector collector({204});
    // Held before the event is recorded, so the 204 cannot go out within the 200 ms limit. The
    // collector's destructor releases the waiting handler.
    collector.hold();
    switch_on();
    auto options = local_options(collector.url());
    options.timeout = std::chrono::milliseconds(200);
    usage::send_event(path, "play", "1.0.0", 0, 0, "slow", options);
    usage::wait_idle();

    EXPECT_EQ(pending_labels(path), std::vector<std::string>{"slow"});
}

TEST_F(Sender, AnUnreachableCollectorKeepsTheMessage) {
    std::string url;
    {
        // The block ends the collector but keeps its address, so the port was a real one and its
        // server is now gone.
        Collector gone;
        url = gone.url();
    }
    switch_on();
    usage::send_event(path, "play", "1.0.0", 0, 0, "lost", local_options(url));
    usage::wait_idle();

    EXPECT_EQ(pending_labels(path), std::vector<std::string>{"lost"});
}

TEST_F(Sender, The97thUndeliveredEventPushesOutTheOldest) {
    Collector collector({500});
    switch_on();
    // The queue holds 96 events, so e96 pushes out e0 and e1 to e96 remain. How often the sender
    // tried meanwhile depends on timing, so only the queue is checked.
    for (int i = 0; i < 97; ++i) record(collector, "e" + std::to_string(i));
    usage::wait_idle();

    std::vector<std::string> expected;
    for (int i = 1; i < 97; ++i) expected.push_back("e" + std::to_string(i));
    EXPECT_EQ(pending_labels(path), expected);
}

TEST_F(Sender, MessagesOutsideTheSevenDayWindowAreDropped) {
    Collector collector({500});
    std::uint64_t week = 604800;
    std::string client = "0123456789abcdef0123456789abcdef";
    // Saved directly, because send_event() stamps messages with the clock. Both ends of the window
    // are exclusive: at NOW - 604800 = 1699395200 a message is dropped, one second later it stays,
    // and the future end mirrors this. The 500 ensures that nothing leaves the queue by delivery.
    ASSERT_TRUE(usage::save(
        path,
        usage::Record{.client = client,
                      .pending = {message_at(NOW - week, "week_old"), message_at(NOW - week + 1, "almost_week_old"),
                                  message_at(NOW + week, "week_ahead"), message_at(NOW + week - 1, "almost_week_ahead"),
                                  message_at(0, "epoch")}}));

    record(collector, "new");
    usage::wait_idle();

    EXPECT_EQ(pending_labels(path), (std::vector<std::string>{"almost_week_old", "almost_week_ahead", "new"}));
}

TEST_F(Sender, AClockBeforeTheEpochRecordsZero) {
    Collector collector({500});
    switch_on();
    auto options = local_options(collector.url());
    // One day before the epoch. Converted to unsigned without a check, -86400 would become
    // 18446744073709465216.
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-86400)); };
    usage::send_event(path, "play", "", 0, 0, "", options);
    usage::wait_idle();

    auto record = usage::load(path);
    ASSERT_EQ(record->pending.size(), 1u);
    EXPECT_EQ(record->pending[0].at, 0u);
}

TEST_F(Sender, OneNamedSenderRunsAndOffDuringARequestLeavesNoFile) {
    Collector collector({204});
    collector.hold();
    switch_on();
    std::uint64_t senders = usage::senders_started();
    record(collector, "first");
    // Once the request sits in the handler, the sender is certain to be running, so the thread
    // count below does not depend on timing.
    ASSERT_TRUE(collector.wait_for(1));

    EXPECT_EQ(threads_named("stats"), 1);
    record(collector, "second");
    EXPECT_EQ(usage::senders_started(), senders + 1) << "a running sender takes the new event in turn";
    // Deletes the file with "first" in flight and "second" still queued. After the release the
    // sender must neither write the file again nor send "second".
    ASSERT_TRUE(usage::opt_in(path, Switch::off, nowhere()));
    collector.release();
    usage::wait_idle();

    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(sent_labels(collector), std::vector<std::string>{"first"});
}

// Once, without waiting for a good answer: the player's choice holds even
// when the collector cannot take the request.
TEST_F(Sender, OffAsksTheCollectorOnceToForgetTheCodeWhateverItAnswers) {
    for (int status : {204, 500, 302}) {
        Collector collector({status});
        switch_on();
        // Read before switching off, which deletes the file that holds the code.
        std::string client = usage::load(path)->client;
        ASSERT_TRUE(usage::opt_in(path, Switch::off, local_options(collector.url())));
        EXPECT_FALSE(fs::exists(path)) << status;
        auto received = collector.received();
        // Counts requests of any method, and the collector also answers GET, so following the 302
        // would show as a second entry.
        ASSERT_EQ(received.size(), 1u) << status;
        EXPECT_EQ(received[0].method, "DELETE") << status;
        EXPECT_EQ(received[0].path, "/measure/" + client) << status;
    }
    Collector collector;
    ASSERT_TRUE(usage::opt_in(path, Switch::off, local_options(collector.url())));
    EXPECT_TRUE(collector.received().empty()) << "no code, nothing to ask";
}

TEST_F(Sender, OffAndOnDuringARequestLeavesTheNewQueueUntouched) {
    Collector collector({204});
    collector.hold();
    switch_on();
    record(collector, "old");
    ASSERT_TRUE(collector.wait_for(1));

    ASSERT_TRUE(usage::opt_in(path, Switch::off, nowhere()));
    ASSERT_TRUE(usage::opt_in(path, Switch::on, {}));
    record(collector, "new");
    // Taken while the sender is still held, so it shows the new queue before the answer to "old"
    // can have any effect.
    std::string before = read_file(path);
    // Writing the same bytes to a temporary file and renaming it would pass the text comparison
    // but change the inode.
    ino_t before_inode = inode(path);
    collector.release();
    usage::wait_idle();

    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(inode(path), before_inode) << "the file was not rewritten";
    EXPECT_EQ(sent_labels(collector), std::vector<std::string>{"old"});
    EXPECT_EQ(pending_labels(path), std::vector<std::string>{"new"});
}

TEST_F(Sender, ManyThreadsRecordingAtOnceLoseNoEvent) {
    Collector collector({204});
    switch_on();
    constexpr int THREADS = 8;
    constexpr int EACH = 12; // 96 in all, so the cap never pushes one out
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                record(collector, "t" + std::to_string(t) + "-" + std::to_string(i));
                // Reads while other threads and the sender write, so a half-written file would
                // show up here as off.
                EXPECT_TRUE(usage::enabled(path));
            }
        });
    }
    // Joined first, because a thread still recording could start new work after wait_idle()
    // returned.
    for (auto& thread : threads) thread.join();
    usage::wait_idle();

    ASSERT_TRUE(usage::load(path)) << "the file is still a valid record";
    // Labels are unique, such as "t3-7", and each event must be either sent or still pending.
    // Fewer than 96 keys means a lost event; a count of 2 means one sent twice, or sent and still
    // queued.
    std::map<std::string, int> seen;
    for (const auto& label : sent_labels(collector)) ++seen[label];
    for (const auto& label : pending_labels(path)) ++seen[label];
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(THREADS * EACH));
    for (const auto& [label, count] : seen) EXPECT_EQ(count, 1) << label;
}

} // namespace
} // namespace talvenor::test
