// The collector as the launcher meets it: the real program on each store,
// spoken to over a socket.

#include <gtest/gtest.h>

#include "collect/helpers.h"

namespace talvenor::test {
namespace {

using collect::Event;

// Each case runs once per store in stores(), with its own database and, through Serving, its own
// collector process.
class ServerTest : public testing::TestWithParam<std::string> {};

const Event PLAY = event(code(1), code(100), 1700000000, "play");

// The message padded with spaces inside the object to exactly `size` bytes.
std::string padded(const Event& e, std::size_t size) {
    // The spaces go in before the last character, the closing brace, so the text stays one JSON
    // object and the 4096 and 4097 byte cases differ in length rather than in validity. `size`
    // must be at least the message's own length: the subtraction is unsigned and would wrap.
    std::string text = message(e);
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
}

// Replaces the first occurrence only, so "{" means the object's opening brace and "/measure" the
// path in the request line. `from` must occur: otherwise find returns npos and replace throws,
// which keeps a case from silently sending an unaltered message.
std::string with(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST_P(ServerTest, AnswersEachRequestByTheReadingRules) {
    Database database(GetParam());
    Serving collector(database);
    // The refused cases are mostly this message with one thing changed, so that change alone
    // explains the 400. Accepted variants get an event code of their own, such as 106 or 107,
    // because a repeated code would be stored just once.
    Event labelled = event(code(1), code(101), 1700000000, "play_error", "1.2.0", 3, 0, "crash");
    std::string body = message(labelled);
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // Limits are tried on both sides: 4096 and 4097 bytes, an elapsed of 86400 and 86401.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. The client in
    // capitals still has 32 digits, so only its letter case is at stake.
    const Case cases[] = {
        {"a message", post(body), 204},
        {"no label", post(message(event(code(1), code(102), 1700000000, "install", "1.0.0", 60, 1 << 20))), 204},
        {"an unknown member", post(with(with(body, code(101), code(106)), "{", "{\"extra\":[1,2],")), 204},
        {"a charset", post(message(event(code(1), code(103), 0, "launcher", "")), "application/json; charset=utf-8"),
         204},
        {"elapsed at the limit", post(with(with(body, code(101), code(107)), "\"elapsed\":3", "\"elapsed\":86400")),
         204},
        {"4096 bytes", post(padded(event(code(1), code(104), 1, "play"), 4096)), 204},
        {"4097 bytes", post(padded(event(code(1), code(105), 1, "play"), 4097)), 400},
        {"wrong content type", post(body, "text/plain"), 400},
        {"no content type", "POST /measure HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"not JSON", post("{\"client\":"), 400},
        {"not an object", post("[" + body + "]"), 400},
        {"a member twice", post(with(body, "{", "{\"kind\":\"play\",")), 400},
        {"unknown kind", post(with(body, "play_error", "crashed")), 400},
        {"os windows", post(with(body, "linux", "windows")), 400},
        {"client in capitals", post(with(body, code(1), "0000000000000000000000000000000A")), 400},
        {"id of 31 digits", post(with(body, code(101), code(101).substr(1))), 400},
        {"elapsed over a day", post(with(body, "\"elapsed\":3", "\"elapsed\":86401")), 400},
        {"negative at", post(with(body, "\"at\":1700000000", "\"at\":-1")), 400},
        {"at as text", post(with(body, "\"at\":1700000000", "\"at\":\"1700000000\"")), 400},
        {"at beyond 63 bits", post(with(body, "\"at\":1700000000", "\"at\":9223372036854775808")), 400},
        {"no amount", post(with(body, ",\"amount\":0", "")), 400},
        {"label not text", post(with(body, "\"crash\"", "7")), 400},
        {"chunked",
         "POST /measure HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n",
         400},
        {"a head over 8 KiB", "POST /measure HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 400},
        {"GET", "GET /measure HTTP/1.1\r\n\r\n", 405},
        {"another path", with(post(body), "/measure", "/measured"), 404},
        {"forget a bad code", "DELETE /measure/0123 HTTP/1.1\r\n\r\n", 400},
    };
    // A new connection for each case keeps unread bytes of a refused request, or a close after it,
    // from affecting the next one.
    for (const auto& c : cases) {
        Client client(collector.port());
        Answer answer = client.exchange(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    }
    // Six cases expect 204 with a body, under codes 101 to 104, 106 and 107. In event code order
    // the labelled message, 101, comes first.
    auto stored = database.events();
    ASSERT_EQ(stored.size(), 6u);
    EXPECT_EQ(stored[0], labelled) << "the message is kept member for member";
    // Nothing per request, and so no sender's address either.
    EXPECT_EQ(collector.errors(), "");
}

TEST_P(ServerTest, StoresAnEventSentTwiceOnceAndAnswersBoth) {
    Database database(GetParam());
    Serving collector(database);
    Client client(collector.port());
    // A sender that lost the answer sends again, so the repeat must get the same 204 as the first.
    // The second request shares the first one's connection; the third opens another.
    EXPECT_EQ(client.exchange(post(message(PLAY))).status, 204);
    EXPECT_EQ(client.exchange(post(message(PLAY))).status, 204) << "on the same connection";
    EXPECT_EQ(Client(collector.port()).exchange(post(message(PLAY))).status, 204);
    EXPECT_EQ(database.events(), std::vector<Event>{PLAY});
}

TEST_P(ServerTest, AnswersUnavailableWhileTheDatabaseCannotTakeTheEvent) {
    Database database(GetParam());
    Serving collector(database);
    {
        // The lock lasts as long as `held`, that is to the end of this block. The 503 must
        // therefore come while the database is still locked, and the same process must accept the
        // event once the lock is gone.
        auto held = database.hold_writes();
        EXPECT_EQ(Client(collector.port()).exchange(post(message(PLAY))).status, 503);
    }
    EXPECT_EQ(Client(collector.port()).exchange(post(message(PLAY))).status, 204);
    EXPECT_EQ(database.events(), std::vector<Event>{PLAY});
}

TEST_P(ServerTest, KeepsEveryAnsweredEventThroughAKill) {
    Database database(GetParam());
    Serving collector(database);
    std::vector<Event> sent;
    Client client(collector.port());
    for (unsigned i = 0; i < 20; ++i) {
        // The codes rise with i, so `sent` is already in the order in which database.events()
        // returns the stored events.
        sent.push_back(event(code(2), code(200 + i), 1700000000 + i, "play"));
        ASSERT_EQ(client.exchange(post(message(sent.back()))).status, 204);
    }
    // SIGKILL leaves the process no chance to write anything more, so an event has to be in the
    // database durably enough to survive this before its 204 goes out.
    collector.kill();
    EXPECT_EQ(database.events(), sent);
}

TEST_P(ServerTest, ForgetsOneClientByCommandAndByRequest) {
    Database database(GetParam());
    std::vector<Event> kept;
    {
        Serving collector(database);
        Client client(collector.port());
        for (unsigned i = 0; i < 9; ++i) {
            // Nine events go to clients 10, 11 and 12 in turn, three each. Client 12 has i = 2, 5
            // and 8 and is the one kept; 11 is deleted by the request and 10 by the command.
            Event e = event(code(10 + i % 3), code(300 + i), 1700000000, "launcher");
            ASSERT_EQ(client.exchange(post(message(e))).status, 204);
            if (i % 3 == 2) kept.push_back(e);
        }
        EXPECT_EQ(client.exchange("DELETE /measure/" + code(11) + " HTTP/1.1\r\n\r\n").status, 204);
    }
    // The block above has ended the collector, so the command works on the database by itself. The
    // count in its output covers client 10 alone, as client 11's events are already gone.
    Ran forgot = run_collect({"forget", code(10), "--database", database.where()});
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "deleted 3 events of " + code(10) + "\n");
    EXPECT_EQ(database.events(), kept);
}

// The store's name becomes the end of the test's name, as in Stores/ServerTest.<case>/sqlite, so a
// failure tells which store it came from.
INSTANTIATE_TEST_SUITE_P(Stores, ServerTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
} // namespace talvenor::test
