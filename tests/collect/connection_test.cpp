// How the collector treats connections, whatever the store: slow senders,
// too many senders, several requests on one connection.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "collect/helpers.h"

namespace talvenor::test {
namespace {

std::string play(unsigned n) { return message(event(code(1), code(n), 1700000000, "play")); }

TEST(Connections, CutsOffASenderThatTricklesItsRequest) {
    Database database("sqlite");
    Serving collector(database, {"--timeout", "1"});
    Client client(collector.port());
    // One byte of a head every 100 ms: it never ends, and each byte is far
    // inside any per-read limit. Only a limit on the whole request stops it.
    std::string request = "POST /measure HTTP/1.1\r\nX-Slow: " + std::string(400, 'x');
    std::size_t sent = 0;
    bool cut = false;
    for (; sent < request.size() && !cut; ++sent) {
        client.send(request.substr(sent, 1));
        cut = client.closed_by_peer_within(100);
    }
    EXPECT_TRUE(cut) << "still open after " << sent << " bytes";
    EXPECT_EQ(database.events().size(), 0u);
}

TEST(Connections, AnswersOneConnectionTooMany503AndTakesItOnceOneCloses) {
    Database database("sqlite");
    Serving collector(database, {"--max-connections", "2"});
    Client first(collector.port()), second(collector.port());
    ASSERT_EQ(first.exchange(post(play(1))).status, 204);
    ASSERT_EQ(second.exchange(post(play(2))).status, 204);

    Client third(collector.port());
    Answer refused = third.answer();
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.head.find("Connection: close"), std::string::npos);

    // Asking to close lets the collector close first, so the slot is free
    // by the time this side sees the end.
    std::string closing = post(play(3));
    closing.insert(closing.find("\r\n") + 2, "Connection: close\r\n");
    ASSERT_EQ(first.exchange(closing).status, 204);
    ASSERT_TRUE(first.closed_by_peer());
    EXPECT_EQ(Client(collector.port()).exchange(post(play(4))).status, 204);
    EXPECT_EQ(database.events().size(), 4u);
}

TEST(Connections, AnswersRequestsSentTogetherInTheirOrder) {
    Database database("sqlite");
    Serving collector(database);
    Client client(collector.port());
    client.send(post(play(1)) + post("{}") + post(play(2)) + "GET /measure HTTP/1.1\r\n\r\n");
    for (int status : {204, 400, 204, 405}) EXPECT_EQ(client.answer().status, status);
    EXPECT_EQ(database.events().size(), 2u);
}

TEST(Connections, AnswersEveryRequestSentBeforeAHalfCloseThenCloses) {
    Database database("sqlite");
    Serving collector(database);
    Client client(collector.port());
    client.send(post(play(1)) + post(play(2)) + post(play(3)));
    client.finish_sending();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.answer().status, 204) << "answer " << i + 1;
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(database.events().size(), 3u);
}

// A head of bare LF line ends never holds CR LF CR LF; waiting for it would
// hold the connection until the time-out, which is set far beyond the
// client's own wait here.
TEST(Connections, RefusesBareLineFeedsAtOnce) {
    Database database("sqlite");
    Serving collector(database, {"--timeout", "600"});
    struct Case {
        const char* name;
        std::string request;
    };
    const Case cases[] = {
        {"whole head", "GET /measure HTTP/1.1\nHost: a\n\n"},
        {"first line only", "POST /measure HTTP/1.1\n"},
        {"one field", "POST /measure HTTP/1.1\r\nContent-Type: application/json\n"},
    };
    for (const Case& c : cases) {
        Client client(collector.port());
        client.send(c.request);
        EXPECT_EQ(client.answer().status, 400) << c.name;
        EXPECT_TRUE(client.closed_by_peer()) << c.name;
    }
}

TEST(Connections, SaysContinueBeforeABodyThatWaitsForIt) {
    Database database("sqlite");
    Serving collector(database);
    Client client(collector.port());
    std::string request = post(play(1));
    std::size_t body = request.find("\r\n\r\n") + 4;
    client.send(request.substr(0, body - 2) + "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(client.answer().status, 100);
    client.send(request.substr(body));
    EXPECT_EQ(client.answer().status, 204);
    EXPECT_EQ(database.events().size(), 1u);
}

} // namespace
} // namespace talvenor::test
