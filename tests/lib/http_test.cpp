/*
 * Drives the HTTP client against in-process servers and checks what a caller sees: headers,
 * statuses, streamed bodies, time-outs, TLS checks and exact error texts, with URL parsing at the
 * end. Each test registers its handlers, starts the server and only then sends requests. A
 * response is streamed from its client after the headers arrive, so failures can surface either
 * from the request itself or from a later read. Many expected messages are libcurl's own wording,
 * passed through unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/http.h"
#include "base/url.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;

// Uses EXPECT because ASSERT can only be used in functions returning void. The client is moved
// out, so each test owns its own, with its own connections.
HttpClient client(HttpOptions options = {}) {
    auto created = HttpClient::create(std::move(options));
    EXPECT_TRUE(created) << created.error().text();
    return std::move(*created);
}

std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().text(); }

TEST(Http, SendsOnlyTheDefaultHeadersAndHandsOverTheResponse) {
    HttpServer server;
    // Filled by the handler before the response goes out, so it is complete once the client has
    // the response.
    httplib::Headers seen;
    server.get("/a", [&](const httplib::Request& request, httplib::Response& response) {
        seen = request.headers;
        // The spaces in front and the tab behind must be trimmed while the inner space stays; the
        // lookup below also uses another letter case.
        response.set_header("X-Thing", "  spaced value\t");
        response.set_content("hello", "text/plain");
    });
    server.start();

    auto http = client();
    auto response = http.get(server.url() + "/a");
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->header("x-thing"), "spaced value");
    EXPECT_EQ(response->header("Missing"), std::nullopt);
    EXPECT_EQ(*response->read_all(100), "hello");

    std::set<std::string> names;
    for (const auto& [name, value] : seen) names.insert(name);
    // cpp-httplib adds the peer's address to the headers it hands over.
    names.erase("REMOTE_ADDR");
    names.erase("REMOTE_PORT");
    names.erase("LOCAL_ADDR");
    names.erase("LOCAL_PORT");
    // Comparing the whole set makes any extra header, such as User-Agent or Accept-Encoding, fail
    // the test.
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Host"}));
    EXPECT_EQ(seen.find("Accept")->second, "*/*");
}

TEST(Http, RedirectsAndErrorStatusesAreResponses) {
    HttpServer server;
    // No handler exists for /elsewhere, so a client that followed the redirect would report 404
    // instead of 302.
    server.get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "/elsewhere");
    });
    server.get("/missing", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    server.start();

    auto http = client();
    auto moved = http.get(server.url() + "/moved");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->status(), 302);
    EXPECT_EQ(moved->header("Location"), "/elsewhere");
    // A redirect passes the status check, so callers that care must look at the status or Location
    // themselves.
    EXPECT_TRUE(moved->check_status());

    auto missing = http.get(server.url() + "/missing");
    ASSERT_TRUE(missing) << missing.error().text();
    EXPECT_EQ(error_of(missing->check_status()), "HTTP status 404 for " + server.url() + "/missing");
}

TEST(Http, StreamsInTheCallersBlocksAndNeverPastTheLimit) {
    // 3145745 bytes: the extra 17 keep the size from being a multiple of the power-of-two blocks.
    const std::string body = test::seeded_text(3 * 1024 * 1024 + 17, 7);
    HttpServer server;
    server.get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/octet-stream");
    });
    server.start();
    auto http = client();

    struct Case {
        const char* name;
        std::size_t block;
        std::uint64_t limit;
    };
    // With 65521-byte blocks the body takes 48 full reads and a last one of 737 bytes. The second
    // case ends in its first read, with 1000003 bytes in a 1048576-byte buffer. The last one makes
    // 300 reads of one byte, then one that returns 0.
    const Case cases[] = {
        {"whole body, odd block", 65521, body.size()},
        {"limit inside the body", 1 << 20, 1000003},
        {"limit past the body", 1 << 16, body.size() + 1000},
        {"one byte at a time", 1, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http.get(server.url() + "/big");
        EXPECT_TRUE(response) << response.error().text();
        if (!response) continue;
        response->limit(c.limit);
        std::string got;
        std::vector<std::uint8_t> buffer(c.block);
        while (true) {
            auto n = response->read(buffer);
            EXPECT_TRUE(n) << n.error().text();
            if (!n) break;
            EXPECT_LE(*n, buffer.size());
            // Stops before append would read beyond the buffer.
            if (*n > buffer.size()) break;
            got.append(reinterpret_cast<const char*>(buffer.data()), *n);
            // A read fills the buffer unless the body or the limit ends, so a short count, zero
            // included, marks the end.
            if (*n < buffer.size()) break;
        }
        // The template argument is spelled out because the two sizes need not have the same type
        // on every platform.
        std::size_t expected = std::min<std::uint64_t>(c.limit, body.size());
        EXPECT_EQ(got.size(), expected);
        // Compared as a boolean so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(got == body.substr(0, expected));
    }
}

TEST(Http, ReadAllCutsTheBody) {
    HttpServer server;
    server.get("/a", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(100, 'x'), "text/plain");
    });
    server.start();
    auto http = client();
    auto response = http.get(server.url() + "/a");
    ASSERT_TRUE(response);
    // The cap of 64 shortens the 100-byte body silently; it is not reported as an error.
    EXPECT_EQ(response->read_all(64)->size(), 64u);
}

TEST(Http, ReusesOneConnectionAcrossRequests) {
    HttpServer server;
    std::mutex mutex;
    std::set<int> ports;
    server.get("/a", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        // The client's port identifies its connection: a second connection open from the same
        // address would show another port.
        ports.insert(request.remote_port);
        response.set_content("ok", "text/plain");
    });
    server.start();
    auto http = client();
    for (int i = 0; i < 3; ++i) {
        auto response = http.get(server.url() + "/a");
        ASSERT_TRUE(response);
        // Reads the two-byte body to its end, which leaves the connection free for the next
        // request.
        EXPECT_EQ(*response->read_all(10), "ok");
    }
    EXPECT_EQ(ports.size(), 1u);
}

TEST(Http, ALaterRequestClosesAnOpenResponse) {
    HttpServer server;
    server.get("/a", [](const httplib::Request&, httplib::Response& response) {
        // A full mebibyte, none of which the test reads before sending the second request.
        response.set_content(std::string(1 << 20, 'a'), "application/octet-stream");
    });
    server.get("/b",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("b", "text/plain"); });
    server.start();
    auto http = client();
    auto first = http.get(server.url() + "/a");
    ASSERT_TRUE(first);
    auto second = http.get(server.url() + "/b");
    ASSERT_TRUE(second) << second.error().text();
    char byte;
    // The older response reports an error instead of returning partial data, and the newer one
    // stays readable.
    EXPECT_EQ(error_of(first->read(&byte, 1)), "The HTTP response was closed by a later request");
    EXPECT_EQ(*second->read_all(10), "b");
}

TEST(Http, PostsJsonWithAWholeRequestLimit) {
    HttpServer server;
    std::string body, type;
    // Starts as true, so the false expected below can only come from the handler having run.
    // libcurl may add an Expect header to some posts, and here it must not.
    bool expect = true;
    server.post("/measure", [&](const httplib::Request& request, httplib::Response& response) {
        body = request.body;
        type = request.get_header_value("Content-Type");
        expect = request.has_header("Expect");
        response.status = 204;
    });
    server.post("/slow", [&](const httplib::Request&, httplib::Response& response) {
        server.stall(10s);
        response.status = 204;
    });
    server.start();
    auto http = client();
    auto response = http.post(server.url() + "/measure", "application/json", R"({"a":1})", 5s);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status(), 204);
    EXPECT_EQ(body, R"({"a":1})");
    EXPECT_EQ(type, "application/json");
    EXPECT_FALSE(expect);

    // The 300 ms limit covers the wait for the answer, which the handler holds back for much
    // longer. Only the start of the message is compared because the rest carries measured figures.
    auto slow = http.post(server.url() + "/slow", "application/json", "{}", 300ms);
    EXPECT_TRUE(error_of(slow).starts_with("Operation timed out after ")) << error_of(slow);
}

// The waiting bound cuts off a server that goes silent, before or during the
// body, yet lets a slow but steady transfer run past it.
TEST(Http, TheWaitingBoundCutsStallsButNotSlowTransfers) {
    HttpServer server;
    server.get("/silent", [&](const httplib::Request&, httplib::Response& response) {
        server.stall(10s);
        response.set_content("late", "text/plain");
    });
    server.get("/stops", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(100000, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // Sends 100 of the 100000 promised bytes, so the client
                                          // gets its headers and a first piece of body before the
                                          // silence. Returning false afterwards ends the transfer.
                                          if (offset == 0) return sink.write(std::string(100, 's').data(), 100);
                                          server.stall(10s);
                                          return false;
                                      });
    });
    server.get("/steady", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(12 * 8192, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          // 8192 bytes every 250 ms is about 32 KiB per second,
                                          // far above the 1024 bytes per second that count as too
                                          // slow.
                                          server.stall(250ms);
                                          return sink.write(std::string(8192, 'd').data(), 8192);
                                      });
    });
    server.start();
    HttpOptions options;
    // Eight times the steady server's pause, so a loaded machine's scheduling
    // cannot make the healthy transfer look stalled.
    options.request_timeout = 2s;
    auto http = client(options);
    const std::string too_slow = "Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds";

    // Nothing arrives at all, so the request itself fails. For /stops the headers do arrive, so
    // the request succeeds and the same error comes from reading the body.
    EXPECT_EQ(error_of(http.get(server.url() + "/silent")), too_slow);

    auto stops = http.get(server.url() + "/stops");
    ASSERT_TRUE(stops) << stops.error().text();
    EXPECT_EQ(error_of(stops->read_all(100000)), too_slow);

    // 96 KiB over about 3 seconds: longer than the time-out, never idle.
    auto steady = http.get(server.url() + "/steady");
    ASSERT_TRUE(steady) << steady.error().text();
    auto body = steady->read_all(1 << 20);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->size(), 12u * 8192);
}

TEST(Http, TransportErrorsKeepCurlsWording) {
    auto http = client();
    // A port that was just free: nothing listens there.
    int port;
    {
        HttpServer server;
        server.start();
        // Must be read while the server exists; the end of this block destroys it and frees the
        // port.
        port = server.port();
    }
    auto refused = http.get("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_TRUE(error_of(refused).starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(port)))
        << error_of(refused);
    // Refused for its scheme alone, so no server is needed.
    EXPECT_EQ(error_of(http.get("ftp://127.0.0.1/")), "Protocol \"ftp\" not supported or disabled in libcurl");
}

void make_certificate(const test::TempDir& dir, const std::string& names) {
    ASSERT_TRUE(test::make_certificate(dir.path(), names));
}

TEST(Http, TrustsOnlyTheBuiltInRootsAndChecksTheHostName) {
    test::TempDir dir;
    make_certificate(dir, "IP:127.0.0.1");
    test::TempDir other;
    make_certificate(other, "DNS:example.org");

    HttpServer server(dir / "cert.pem", dir / "key.pem");
    server.get("/a",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("tls", "text/plain"); });
    server.start();
    HttpServer wrong_name(other / "cert.pem", other / "key.pem");
    wrong_name.get(
        "/a", [](const httplib::Request&, httplib::Response& response) { response.set_content("tls", "text/plain"); });
    wrong_name.start();

    EXPECT_NE(builtin_roots().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);

    auto builtin = client();
    // The default client does not know this self-signed certificate, so it refuses a server whose
    // name would have matched.
    EXPECT_EQ(error_of(builtin.get(server.url() + "/a")), "SSL certificate problem: self-signed certificate");

    HttpOptions trusting;
    // PEM certificates can simply be joined into one bundle. Both are trusted here, so the failure
    // against the second server can come only from its name, not from an unknown issuer.
    trusting.extra_roots_pem = test::read_file(dir / "cert.pem") + test::read_file(other / "cert.pem");
    auto trusted = client(trusting);
    auto response = trusted.get(server.url() + "/a");
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(*response->read_all(10), "tls");

    EXPECT_EQ(error_of(trusted.get(wrong_name.url() + "/a")),
              "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
}

TEST(Url, ParsesAbsoluteUrlsAndResolvesPaths) {
    auto url = Url::parse("HTTPS://Example.org:8443/updates/");
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->scheme(), "https");
    // The scheme is lowered; the host stays as written.
    EXPECT_EQ(url->host(), "Example.org");

    // A path starting with a slash replaces /updates/ entirely, while scheme, host and port are
    // kept.
    auto resolved = url->resolve("/download/launcher.zip");
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(resolved->text(), "https://Example.org:8443/download/launcher.zip");

    EXPECT_EQ(error_of(Url::parse("example.org/updates")), "Bad scheme");
    EXPECT_EQ(error_of(Url::parse("")), "Bad scheme");
    EXPECT_EQ(error_of(Url::parse("https://")), "No host part in the URL");
    // Parsing accepts schemes the client cannot fetch; as with ftp above, an unsupported protocol
    // is reported when the request is made.
    EXPECT_EQ(Url::parse("gopher://h/x")->scheme(), "gopher");
}

} // namespace
} // namespace talvenor
