// Over HTTPS with HTTP/2, the installer's requests share connections
// instead of opening one each.

#include <gtest/gtest.h>

#include <set>

#include "lib/feed.h"
#include "lib/install.h"
#include "lib/verify.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

TEST(Http2, RequestsInFlightShareMultiplexedConnections) {
    test::TempDir root;
    fs::path game = root / "game";
    test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
    // Seeded text keeps the content the same on every run.
    test::write_file(game / "data/world.pak", test::seeded_text(8 << 20, 71));
    test::write_file(game / "data/common.pak", test::seeded_text(1 << 20, 72));
    Release release =
        test::make_release(game, root / "server", {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
            .release;
    // The certificate is self-signed, so the same cert.pem serves nginx as its identity and the
    // feed below as an extra trusted root.
    ASSERT_TRUE(test::make_certificate(root.path(), "IP:127.0.0.1"));
    test::Nginx nginx(root / "server", test::NginxTls{root / "cert.pem", root / "key.pem"});

    FeedOptions options;
    options.http.extra_roots_pem = test::read_file(root / "cert.pem");
    auto feed = Feed::create(nginx.url(), test::test_key_hex(), options);
    ASSERT_TRUE(feed) << feed.error().text();
    // The progress callback returns success each time, so it never stops the installation.
    auto done =
        install(root / "games", std::nullopt, *feed, release, [](const Progress&) -> Result<void> { return {}; });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(verify(root / "games/1.0.0", release));

    std::size_t objects = 0;
    std::set<std::uint64_t> connections;
    for (const test::Access& access : nginx.requests()) {
        // rfind with position 0 matches only at the start, making this a prefix test. Requests for
        // anything but objects count in neither total.
        if (access.uri.rfind("/objects/", 0) != 0) continue;
        ++objects;
        connections.insert(access.connection);
        EXPECT_EQ(access.protocol, "HTTP/2.0") << access.uri;
    }
    // Makes sure there were enough object requests for sharing to mean something.
    EXPECT_GT(objects, 4u);
    // Fewer connections than requests means at least one connection carried two or more: five
    // objects over four connections pass, five over five fail.
    EXPECT_LT(connections.size(), objects) << "several requests shared a connection";
}

} // namespace
} // namespace talvenor
