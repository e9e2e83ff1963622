/*
 * Runs Feed against a local HTTP server whose reply is swapped for each case, and compares the
 * results and exact error texts. FeedTest joins the server's address and the signer's public key
 * into a feed; the small builders further down (body, status_only, partial and the like) make the
 * replies. A case sets its answer first, then sends the request, then reads back the path and
 * Range header the server recorded. The first tests cover creation, the next the signed catalogue,
 * the last the bytes of objects. Handlers run on the server's threads, so what they share with a
 * test sits behind a mutex.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "base/hex.h"
#include "build_config.h"
#include "lib/catalogue/feed.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/releases.h"
#include "support/signing.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

// Turns success into a text as well, so one EXPECT_EQ covers both outcomes: a result that was
// wrongly accepted shows up as "(no error)" beside the expected message.
std::string error_of(const auto& result) { return result ? std::string("(no error)") : result.error().text(); }

// The server's signing key, from a fixed seed.
struct Signer : test::Signer {
    Signer() : test::Signer(test::counting_seed()) {}
};

// A server whose one route answers with whatever the current case says, and
// which remembers the last request's path and Range header.
class Server {
public:
    Server() {
        // The pattern takes any path, so a wrong address from the feed is recorded and can be
        // compared, instead of ending in a 404 from the router.
        server_.get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            {
                // The answer is copied under the lock and called after it is released. Some
                // answers stall for seconds; called with the lock held, they would block path(),
                // range() and answer() for that long.
                std::lock_guard lock(mutex_);
                path_ = request.path;
                range_ = request.get_header_value("Range");
                answer = answer_;
            }
            // Calling an empty std::function throws, so a request that comes before any answer is
            // set is just recorded.
            if (answer) answer(request, response);
        });
        // Started once the route is in place, so no request can find the server without it.
        server_.start();
    }
    void answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::string path() {
        std::lock_guard lock(mutex_);
        return path_;
    }
    std::string range() {
        std::lock_guard lock(mutex_);
        return range_;
    }
    std::string url() const { return server_.url(); }
    test::HttpServer& http() { return server_; }

private:
    std::mutex mutex_;
    Answer answer_;
    std::string path_, range_;
    // Last, so it stops (and its handlers end) before the members they use go.
    test::HttpServer server_;
};

// The lambda owns its bytes and sends them from a copy it keeps, so one answer serves any number
// of requests; the catalogue test asks twice per case.
Answer body(std::string bytes, int status = 200) {
    return [bytes = std::move(bytes), status](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        response.set_content(bytes, "application/octet-stream");
    };
}

// Sets no body and no headers. A 302 made this way has no Location, so there is nowhere for a
// client to follow it to.
Answer status_only(int status) {
    return [status](const httplib::Request&, httplib::Response& response) { response.status = status; };
}

TEST(FeedCreate, ChecksTheAddressAndTheKey) {
    Signer signer;
    const std::string key = signer.key_hex();
    struct Case {
        const char* name;
        std::string base;
        std::string key;
        std::string error; // empty: accepted
    };
    const Case cases[] = {
        {"https", "https://talvenor.org/updates", key, ""},
        {"http to 127.0.0.1, any port", "http://127.0.0.1:8123/updates", key, ""},
        {"scheme in capitals", "HTTP://127.0.0.1/updates", key, ""},
        {"http to localhost", "http://localhost:8123/updates", key, "Требуется HTTPS"},
        {"http elsewhere", "http://10.1.2.3/updates", key, "Требуется HTTPS"},
        {"other scheme", "ftp://127.0.0.1/updates", key, "Требуется HTTPS"},
        {"not a URL", "talvenor.org/updates", key, "Bad scheme"},
        {"key in capitals", "https://talvenor.org", hex_encode(signer.public_key()), ""},
        {"odd key", "https://talvenor.org", key.substr(0, 63), "Odd number of digits"},
        {"short key", "https://talvenor.org", key.substr(0, 62), "Ошибка ключа"},
        {"long key", "https://talvenor.org", key + "00", "Ошибка ключа"},
        {"not hexadecimal", "https://talvenor.org", "g" + key.substr(1), "Invalid character 'g' at position 0"},
        {"not a point", "https://talvenor.org", "02" + std::string(62, '0'),
         "Ed25519 public key is not a valid point encoding"},
        // A small-order key is a valid encoding; strict verification refuses it later.
        {"small-order key", "https://talvenor.org", "01" + std::string(62, '0'), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = Feed::create(c.base, c.key);
        EXPECT_EQ(error_of(feed), c.error.empty() ? "(no error)" : c.error);
    }
}

TEST(FeedCreate, StoresTheBaseWithoutTrailingSlashes) {
    Signer signer;
    // All three slashes go, while the capital in the host stays: the base is otherwise kept as it
    // was given.
    auto feed = Feed::create("https://Talvenor.org/updates///", signer.key_hex());
    ASSERT_TRUE(feed) << feed.error().text();
    EXPECT_EQ(feed->base(), "https://Talvenor.org/updates");
    EXPECT_EQ(hex_encode(feed->key()), signer.key_hex());
}

TEST(FeedCreate, ABuildWithoutAServerHasNoFeed) {
    if (!std::string_view(build::SERVER_URL).empty()) GTEST_SKIP() << "this build has a release server";
    // The result holds an optional: a build with no server address gives success with nothing
    // inside, which callers must tell apart from an error.
    auto built = feed();
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_FALSE(built->has_value());
}

class FeedTest : public ::testing::Test {
protected:
    Feed make(FeedOptions options = {}) {
        // The two slashes at the end put their removal to use in every test built on make(): the
        // paths expected below have a single slash. The check is an EXPECT because gtest's ASSERT
        // macros return void and cannot stand in a function that returns a Feed.
        auto created = Feed::create(server.url() + "/updates//", signer.key_hex(), std::move(options));
        EXPECT_TRUE(created) << created.error().text();
        return std::move(*created);
    }

    Signer signer;
    Server server;
};

TEST_F(FeedTest, LatestRefusesHostileCatalogues) {
    const std::string json = test::minimal_release().write();
    const std::string valid = signer.sign(json);
    std::string bad_signature = valid;
    // Byte 10 lies in the 64-byte signature at the front, so the JSON after it is still exactly
    // what was signed.
    bad_signature[10] ^= 1;
    // Whitespace after the JSON is allowed, so padding makes a catalogue of any size.
    const std::string largest = signer.sign(json + std::string(MAX_CATALOGUE_SIZE - 64 - json.size(), ' '));
    // One byte over the limit. The signature covers the whole text, but the client stops at 16
    // MiB, so it checks a text that lacks the last space and reports a bad signature, not a size
    // error.
    const std::string oversize = signer.sign(json + std::string(MAX_CATALOGUE_SIZE - 64 - json.size() + 1, ' '));
    const std::string not_json = signer.sign("{\"platform\":");
    // The expected text is taken from the parser itself, so rewording a parse error does not break
    // this test.
    const std::string json_error = error_of(Release::read("{\"platform\":"));
    // A catalogue that would fail validation and is not JSON either.
    const std::string other_channel = test::minimal_release("beta").write();
    // Used to fix the order of two checks: this catalogue has both a wrong channel and text after
    // its JSON, and the parse error has to win. The channel is compared once the whole text has
    // been read.
    const std::string trailing_error = error_of(Release::read(other_channel + "]"));
    const std::string bad = "Неверная подпись обновления: Ed25519 signature verification failed";
    const std::string url = server.url() + "/updates/stable-linux.signed";

    struct Case {
        const char* name;
        Answer answer;
        std::string error; // empty: the release comes back
    };
    // Together the cases pin the order of the checks: HTTP status, then length, then signature,
    // then JSON, then channel and platform. 64 bytes are a signature with nothing behind it and
    // count as empty; with 65 there is one byte to verify, so the signature check is what fails. A
    // 302 is not reported as an HTTP error, so its empty body is what gets refused.
    const Case cases[] = {
        {"valid", body(valid), ""},
        {"valid at exactly 16 MiB", body(largest), ""},
        {"bad signature", body(bad_signature), bad},
        {"space added after signing", body(valid + " "), bad},
        {"64 bytes", body(valid.substr(0, 64)), "Пустой выпуск"},
        {"65 bytes reach the signature check", body(valid.substr(0, 65)), bad},
        {"cut at 16 MiB", body(oversize), bad},
        {"redirect with empty body", status_only(302), "Пустой выпуск"},
        {"signed but not JSON", body(not_json), json_error},
        {"another channel", body(signer.sign(other_channel)), "Не тот канал или платформа"},
        {"another channel, then text after the JSON", body(signer.sign(other_channel + "]")), trailing_error},
        {"404", body("missing", 404), "HTTP status 404 for " + url},
        {"500", status_only(500), "HTTP status 500 for " + url},
    };
    auto feed = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.answer);
        auto release = feed.latest("linux", "stable");
        // Read before the second request below, so it is the path that latest() itself asked for.
        EXPECT_EQ(server.path(), "/updates/stable-linux.signed");
        // The packed form comes from the same bytes through the same checks.
        auto packed = feed.latest_packed("linux", "stable");
        if (c.error.empty()) {
            EXPECT_TRUE(release) << release.error().text();
            if (release) {
                EXPECT_EQ(*release, test::minimal_release());
            }
            EXPECT_TRUE(packed) << packed.error().text();
            if (packed) {
                EXPECT_EQ(packed->unpack(), test::minimal_release());
            }
        } else {
            EXPECT_EQ(error_of(release), c.error);
            EXPECT_EQ(error_of(packed), c.error);
        }
    }
}

TEST_F(FeedTest, LatestRefusesAKeyOfSmallOrder) {
    // create accepts this key, as the table above shows, so the refusal has to come from latest().
    auto feed = Feed::create(server.url(), "01" + std::string(62, '0'));
    ASSERT_TRUE(feed) << feed.error().text();
    server.answer(body(signer.sign(test::minimal_release().write())));
    EXPECT_EQ(error_of(feed->latest("linux", "stable")),
              "Неверная подпись обновления: Ed25519 signature verification failed");
}

TEST_F(FeedTest, LatestChecksChannelAndPlatformBeforeAnyRequest) {
    struct Case {
        const char* name;
        const char* platform;
        const char* channel;
        const char* error;
    };
    // The names are compared exactly, capitals included. With both wrong, the message about the
    // channel comes first.
    const Case cases[] = {
        {"channel in capitals", "linux", "Stable", "Неизвестный канал"},
        {"both wrong, channel first", "Linux", "alpha", "Неизвестный канал"},
        {"platform in capitals", "Linux", "stable", "Неизвестная платформа"},
        {"macos", "macos", "beta", "Неизвестная платформа"},
        {"win", "win", "beta", "Неизвестная платформа"},
    };
    auto feed = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(feed.latest(c.platform, c.channel)), c.error);
    }
    // The path is written by the handler alone, so an empty one shows that no request reached the
    // server in any of the cases.
    EXPECT_EQ(server.path(), "");
}

TEST_F(FeedTest, LatestGivesUpOnAStalledServer) {
    // The stall is ten times the timeout. The 500 set after it tells the outcomes apart: a client
    // that waited to the end would report that status and not the slow transfer.
    server.answer([this](const httplib::Request&, httplib::Response& response) {
        server.http().stall(10s);
        response.status = 500;
    });
    FeedOptions options;
    options.catalogue_timeout = 1s;
    auto feed = make(options);
    // The wording is libcurl's own for its low-speed check, so the seconds in it follow
    // catalogue_timeout.
    EXPECT_EQ(error_of(feed.latest("linux", "beta")),
              "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds");
}

TEST_F(FeedTest, LatestGivesUpOnACatalogueSentAtATrickle) {
    // 2200 bytes a second passes the floor rate well; the catalogue would take
    // half a minute to come, while its length allows 1 s + 60 KB at 32 KiB/s.
    const std::string json = test::minimal_release().write();
    // Padded to 60000 bytes in all: 64 of signature, the JSON, and spaces for the rest. The spaces
    // are signed too, so the catalogue would be accepted if it arrived.
    const std::string body = signer.sign(json + std::string(60000 - 64 - json.size(), ' '));
    server.answer([this, body](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(body.size(), "application/octet-stream",
                                      [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          server.http().stall(100ms);
                                          // 220 bytes every 100 ms make 2200 a second, so 60000
                                          // bytes need about 27 s. The last piece is cut to what
                                          // remains.
                                          std::size_t piece = std::min<std::size_t>(220, body.size() - offset);
                                          // Returning false ends the transfer, so a server that is
                                          // being stopped does not have to send the rest first.
                                          return !server.http().stopping() && sink.write(body.data() + offset, piece);
                                      });
    });
    FeedOptions options;
    options.catalogue_timeout = 1s;
    auto feed = make(options);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(feed.latest("linux", "stable")), "Operation timed out");
    // The time allowed is 1 s plus 60000 / 32768, about 2.8 s in all, and the full transfer takes
    // about 27 s. A bound of 20 s leaves room for a slow machine and still shows that the client
    // did not read to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Answers a request for part of `object` the way a correct server does.
Answer ranges_of(std::string object) {
    return [object = std::move(object)](const httplib::Request& request, httplib::Response& response) {
        // Both ends are inclusive, as in HTTP, hence the + 1 when the bytes are cut out:
        // bytes=100-299 gives 200 bytes. Without a Range header sscanf matches nothing, the
        // defaults stand, and the whole object goes out with status 200.
        std::uint64_t from = 0, to = object.size() - 1;
        if (std::sscanf(request.get_header_value("Range").c_str(), "bytes=%lu-%lu", &from, &to) == 2) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                     std::to_string(object.size()));
        }
        response.set_content(object.substr(from, to - from + 1), "application/octet-stream");
    };
}

// Sends status, header and bytes just as given, even when they contradict each other, which is
// what the cases need. An empty content_range leaves the header out. set_content announces the
// length of the bytes, so a client can compare it before reading them.
Answer partial(int status, std::string content_range, std::string bytes) {
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        if (!content_range.empty()) response.set_header("Content-Range", content_range);
        response.set_content(bytes, "application/octet-stream");
    };
}

// The same answer with no length: chunked, so only the reader's limit ends it.
Answer unannounced(int status, std::string content_range, std::string bytes) {
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        if (!content_range.empty()) response.set_header("Content-Range", content_range);
        response.set_chunked_content_provider("application/octet-stream",
                                              [bytes](std::size_t, httplib::DataSink& sink) {
                                                  sink.write(bytes.data(), bytes.size());
                                                  // Closes the chunked body; without it the provider
                                                  // would be called again and would send the same
                                                  // bytes once more.
                                                  sink.done();
                                                  return true;
                                              });
    };
}

TEST_F(FeedTest, FetchChecksStatusAndContentRange) {
    const std::string object = test::seeded_text(1000, 3);
    // The hash is made up and does not match the object, yet the good cases succeed: fetch uses it
    // for the path and does not compare the bytes with it. Whoever reads the stream has to do
    // that.
    const Chunk chunk{1000, std::string(64, 'c')};
    const std::string url = server.url() + "/updates/objects/" + chunk.hash;
    const std::string part = object.substr(100, 200);
    const char* resume = "Сервер не поддерживает докачку";

    struct Case {
        const char* name;
        std::uint64_t from, to;
        Answer answer;
        std::string error; // empty: the stream yields object[from, to)
    };
    // A whole object must come with status 200 and a range with 206 and exactly the Content-Range
    // asked for: [100, 300) of 1000 bytes is "bytes 100-299/1000". An announced length that
    // differs is refused before anything is read. With no length there is nothing to compare, so
    // the stream simply ends after the 200 bytes asked for. Statuses 404 and 500 keep their own
    // message whether or not a range was asked for.
    const Case cases[] = {
        {"whole", 0, 1000, ranges_of(object), ""},
        {"range", 100, 300, ranges_of(object), ""},
        {"last byte", 999, 1000, ranges_of(object), ""},
        {"more than asked, no length", 100, 300, unannounced(206, "bytes 100-299/1000", object.substr(100)), ""},
        {"more than asked, announced", 100, 300, partial(206, "bytes 100-299/1000", object.substr(100)), resume},
        {"less than asked, announced", 100, 300, partial(206, "bytes 100-299/1000", part.substr(1)), resume},
        {"whole, longer than the object", 0, 1000, body(object + "x"), "Ошибка загрузки"},
        {"whole answered 206", 0, 1000, partial(206, "bytes 0-999/1000", object), "Ошибка загрузки"},
        {"whole answered with a redirect", 0, 1000, status_only(302), "Ошибка загрузки"},
        {"range answered 200", 100, 300, body(object), resume},
        {"range answered with a redirect", 100, 300, status_only(302), resume},
        {"no Content-Range", 100, 300, partial(206, "", part), resume},
        {"unknown total", 100, 300, partial(206, "bytes 100-299/*", part), resume},
        {"other bytes", 100, 300, partial(206, "bytes 100-300/1000", part), resume},
        {"other unit", 100, 300, partial(206, "items 100-299/1000", part), resume},
        {"tab for the space", 100, 300, partial(206, "bytes\t100-299/1000", part), resume},
        {"404", 100, 300, body("gone", 404), "HTTP status 404 for " + url},
        {"500", 0, 1000, status_only(500), "HTTP status 500 for " + url},
    };
    auto feed = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.answer);
        auto stream = feed.fetch(chunk, c.from, c.to);
        EXPECT_EQ(server.path(), "/updates/objects/" + chunk.hash);
        bool whole = c.from == 0 && c.to == chunk.size;
        // A request for the whole object carries no Range header. Otherwise the exclusive end
        // becomes HTTP's inclusive one: [999, 1000) is sent as bytes=999-999.
        EXPECT_EQ(server.range(), whole ? "" : "bytes=" + std::to_string(c.from) + "-" + std::to_string(c.to - 1));
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(stream), c.error);
            continue;
        }
        EXPECT_TRUE(stream) << stream.error().text();
        if (!stream) continue;
        // 2000 is more than any answer here holds, so a stream that ran on past its range would
        // show up as a longer result.
        auto got = stream->read_all(2000);
        EXPECT_TRUE(got) << got.error().text();
        if (!got) continue;
        EXPECT_EQ(*got, object.substr(c.from, c.to - c.from));
    }
}

TEST_F(FeedTest, FetchStreamsBlockByBlock) {
    const std::size_t size = 17 * 1024 * 1024;
    const std::string object = test::seeded_text(size, 11);
    const Chunk chunk{static_cast<std::uint32_t>(size), std::string(64, 'd')};
    server.answer(ranges_of(object));
    auto feed = make();

    // Two requests on one feed: the second after the first was read out.
    const std::uint64_t from = 3 * 1024 * 1024 + 5;
    for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, size}, {from, size}}) {
        SCOPED_TRACE("from " + std::to_string(start));
        auto stream = feed.fetch(chunk, start, end);
        EXPECT_TRUE(stream) << stream.error().text();
        if (!stream) continue;
        std::vector<std::uint8_t> block(1024 * 1024);
        std::uint64_t at = start;
        // A read may fill less than the block, so the position moves by what was returned. Zero
        // before the end would keep the loop going for ever, hence the break next to the check.
        while (at < end) {
            auto n = stream->read(block);
            EXPECT_TRUE(n) << n.error().text();
            if (!n) break;
            EXPECT_GT(*n, 0u);
            if (*n == 0) break;
            EXPECT_EQ(std::memcmp(block.data(), object.data() + at, *n), 0) << "block at " << at;
            at += *n;
        }
        EXPECT_EQ(at, end);
        // Reading on after the last byte gives zero again and no error; that is how a reader sees
        // the end.
        EXPECT_EQ(*stream->read(block), 0u);
    }
}

TEST_F(FeedTest, FetchGivesUpOnAServerThatStopsSending) {
    const Chunk chunk{100000, std::string(64, 'e')};
    server.answer([this](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(100000, "application/octet-stream",
                                      [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // The first call sends 100 of the 100000 bytes
                                          // announced; the next one, at offset 100, stalls and
                                          // then gives up.
                                          if (offset == 0) return sink.write(std::string(100, 'e').data(), 100);
                                          server.http().stall(10s);
                                          return false;
                                      });
    });
    // Objects must keep to a floor rate over a window; here a window of a second.
    FeedOptions options;
    options.object_window = 1s;
    auto feed = make(options);
    auto stream = feed.fetch(chunk, 0, chunk.size);
    // Status and announced length are right, so fetch itself succeeds and the failure can only
    // come from a later read.
    ASSERT_TRUE(stream) << stream.error().text();
    std::vector<std::uint8_t> block(100);
    // The block is as large as what was sent, so this read is filled before the stall; bytes
    // already received are handed out even though the transfer fails later.
    EXPECT_EQ(*stream->read(block), 100u);
    EXPECT_EQ(error_of(stream->read(block)),
              "Operation too slow. Less than 8192 bytes/sec transferred the last 1 seconds");
}

} // namespace
} // namespace talvenor
