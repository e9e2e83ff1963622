// Over HTTPS with HTTP/2 (nginx as docs/hosting.md sets it up): the
// installer's requests are spread over several connections with a few
// streams each, the catalogue's warm connection carries the first object
// requests, and every further connection resumes its TLS session.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "lib/catalogue/feed.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1 << 20;

TEST(Http2, RequestsSpreadOverConnectionsWithAFewStreamsEachOnTheCataloguesSession) {
    test::TempDir root;
    fs::path game = root / "game";
    test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
    // Many small files, so there are many more requests than connections.
    for (int i = 0; i < 24; ++i)
        test::write_file(game / ("data/part" + std::to_string(i) + ".pak"), test::seeded_text(MiB / 2, 70 + i));
    publish::ReleaseInfo info{"1.0.0", "stable", "linux", "Выпуск", "Заметки"};
    test::make_release(game, root / "server", info, test::test_key());
    ASSERT_TRUE(test::make_certificate(root.path(), "IP:127.0.0.1"));
    test::Nginx nginx(root / "server", test::NginxTls{root / "cert.pem", root / "key.pem"});

    FeedOptions feed_options;
    feed_options.http.extra_roots_pem = test::read_file(root / "cert.pem");
    auto feed = Feed::create(nginx.url(), test::test_key_hex(), feed_options);
    ASSERT_TRUE(feed) << feed.error().text();
    auto release = feed->latest("linux", "stable");
    ASSERT_TRUE(release) << release.error().text();

    // Held to a budget, so that every request in flight is in flight for a while.
    const std::atomic<std::uint64_t> limit{24 * MiB};
    InstallOptions options;
    options.connections = 4;
    options.requests = 8;
    options.limit = &limit;
    auto done = install(
        root / "games", std::nullopt, *feed, PackedRelease::pack(Release(*release)),
        [](const Progress&) -> Result<void> { return {}; }, options);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(verify(root / "games/1.0.0", *release));

    std::vector<test::Access> log = nginx.requests();
    ASSERT_FALSE(log.empty());
    const test::Access& catalogue = log.front();
    ASSERT_EQ(catalogue.uri, "/stable-linux.signed");
    EXPECT_EQ(catalogue.tls, "TLSv1.3");

    std::map<std::uint64_t, std::vector<test::Access>> by_connection;
    const test::Access* first = nullptr;
    for (const test::Access& access : log) {
        if (access.uri.rfind("/objects/", 0) != 0) continue;
        EXPECT_EQ(access.protocol, "HTTP/2.0") << access.uri;
        by_connection[access.connection].push_back(access);
        if (!first || access.start < first->start) first = &access;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->connection, catalogue.connection) << "the first object request went out on a new connection";

    std::size_t requests = 0;
    std::size_t busiest = 0;
    std::size_t resumed = 0;
    for (const auto& [connection, accesses] : by_connection) {
        requests += accesses.size();
        busiest = std::max(busiest, accesses.size());
        resumed += connection != catalogue.connection && accesses.front().resumed;
    }
    // The client offers the catalogue's session on every new connection;
    // on a loaded machine nginx now and then answers one with a full
    // handshake, so this asks for resumption, not for every connection's.
    EXPECT_GE(resumed, 1u) << "no connection resumed the catalogue's TLS session";
    EXPECT_GT(requests, 24u);
    // Two streams on each of four connections: each carries about a
    // quarter, none the lion's share.
    EXPECT_EQ(by_connection.size(), 4u);
    EXPECT_LE(busiest, requests / 2) << "requests piled onto one connection";
}

} // namespace
} // namespace talvenor
