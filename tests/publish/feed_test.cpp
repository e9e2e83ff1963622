#include <gtest/gtest.h>

#include "lib/catalogue/feed.h"
#include "publish/game.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

// The launcher's own client against a published release behind nginx: the
// catalogue authenticates and validates, and every block of every object
// arrives through `fetch` as the installer asks for it, run by run.
TEST(EndToEnd, TheLaunchersFeedReadsAPublishedRelease) {
    TempDir game, server;
    write_game(game.path(), 3);
    write_file(game / "data/large.pak", seeded_text(3u << 20, 5));
    auto published = make_release(game.path(), server.path(), info("2.4.0", "beta"), test_key());
    Nginx nginx(server.path());

    auto feed = Feed::create(nginx.url() + "/", test_key_hex());
    ASSERT_TRUE(feed) << feed.error().text();
    auto release = feed->latest("linux", "beta");
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(*release, published.release);
    EXPECT_FALSE(feed->latest("linux", "stable")) << "only the beta catalogue is published";

    std::uint64_t fetched = 0;
    std::size_t requests = 2;
    for (const auto& asset : release->files) {
        std::string file = read_file(game / asset.path);
        std::uint64_t object_start = 0;
        std::size_t block = 0;
        for (const auto& object : asset.objects) {
            // First the whole object, then each of its blocks on its own and
            // the run of all but the first.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, object.size}};
            std::uint64_t inside = 0;
            for (; inside < object.size; ++block) {
                ranges.emplace_back(inside, inside + asset.chunks[block].size);
                inside += asset.chunks[block].size;
            }
            if (ranges.size() > 2) ranges.emplace_back(ranges[1].second, object.size);
            for (auto [from, to] : ranges) {
                auto response = feed->fetch(object, from, to);
                ++requests;
                ASSERT_TRUE(response) << response.error().text();
                auto body = response->read_all(MAX_OBJECT_SIZE);
                ASSERT_TRUE(body) << body.error().text();
                EXPECT_EQ(*body, file.substr(object_start + from, to - from)) << asset.path << " " << from;
                fetched += to - from;
            }
            object_start += object.size;
        }
    }
    // The catalogue twice (the second a 404) and then exactly the bytes asked for.
    auto log = nginx.requests(requests);
    ASSERT_EQ(log.size(), requests);
    EXPECT_EQ(nginx.body_bytes(requests) - log[0].body_bytes - log[1].body_bytes, fetched);
}

} // namespace
} // namespace talvenor::test
