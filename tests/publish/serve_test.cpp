/*
 * Publishes into a temporary directory, serves it with nginx and fetches it over HTTP: the
 * catalogue first, then the objects whole and in ranges. The first test counts its own requests as
 * it goes and compares the count with nginx's access log at the end, so a request added without
 * counting it breaks that comparison. The second checks that temporary files cannot be fetched.
 */
#include <httplib.h>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "lib/catalogue/release.h"
#include "publish/game.h"
#include "publish_lib/keys.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;

// The published directory served by nginx as docs/hosting.md configures it:
// the catalogue reads and validates, and every run of consecutive blocks
// inside an object comes back with exactly the Content-Range the launcher
// demands.
TEST(Serve, EveryRangeTheInstallerAsksForIsServedExactly) {
    TempDir game, server;
    write_game(game.path(), 2);
    write_file(game / "data/large.pak", seeded_text(5u << 20, 42));
    auto key = test_key();
    auto published = make_release(game.path(), server.path(), info("3.1.4"), key);
    Nginx nginx(server.path());
    httplib::Client client("127.0.0.1", nginx.port());
    std::size_t requests = 0;

    auto catalogue = client.Get("/stable-linux.signed");
    ++requests;
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(catalogue->status, 200);
    // The catalogue is replaced under the same name, so clients must ask again before using a
    // stored copy. An object's name is its hash, so its content can be cached for good.
    EXPECT_EQ(catalogue->get_header_value("Cache-Control"), "no-cache");
    auto message = publish::open_signed(catalogue->body, key.public_key());
    ASSERT_TRUE(message) << message.error().text();
    auto release = Release::read(*message);
    ASSERT_TRUE(release) << release.error().text();
    ASSERT_TRUE(release->validate("linux", "stable"));
    EXPECT_EQ(*release, published.release);

    std::size_t ranges = 0;
    for (const auto& asset : release->files) {
        std::string file = read_file(game / asset.path);
        std::uint64_t object_start = 0;
        // Counts through the chunks of the whole file and is not reset for the next object. This
        // relies on objects ending at chunk boundaries, so that the loop that fills starts stops
        // exactly at object.size.
        std::size_t block = 0;
        for (const auto& object : asset.objects) {
            std::string path = "/objects/" + object.hash;
            auto whole = client.Get(path);
            ++requests;
            ASSERT_TRUE(whole);
            EXPECT_EQ(whole->status, 200);
            EXPECT_EQ(whole->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
            EXPECT_EQ(digest(whole->body), object.hash);

            // The blocks of this object, as offsets inside it.
            std::vector<std::uint64_t> starts{0};
            for (std::uint64_t inside = 0; inside < object.size; ++block) {
                inside += asset.chunks[block].size;
                starts.push_back(inside);
            }
            // Takes every pair of offsets with first before end. Blocks of 3, 2 and 4 bytes give
            // the starts 0, 3, 5 and 9 and so six runs; the one from 0 to 9 is skipped, which
            // leaves five range requests.
            for (std::size_t first = 0; first + 1 < starts.size(); ++first)
                for (std::size_t end = first + 1; end < starts.size(); ++end) {
                    std::uint64_t from = starts[first], to = starts[end];
                    if (from == 0 && to == object.size) continue; // that is the whole request
                    // A Range header names the last byte, not the one after it: from 3 to 5 is
                    // asked for as bytes=3-4.
                    std::string range = "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1);
                    auto part = client.Get(path, {{"Range", range}});
                    ++requests;
                    ++ranges;
                    ASSERT_TRUE(part);
                    ASSERT_EQ(part->status, 206) << range;
                    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes " + std::to_string(from) + "-" +
                                                                           std::to_string(to - 1) + "/" +
                                                                           std::to_string(object.size));
                    // Compared with the game's own file, so object_start is needed to turn offsets
                    // in the object into offsets in the file.
                    EXPECT_EQ(part->body, file.substr(object_start + from, to - from)) << path << " " << range;
                }
            object_start += object.size;
        }
    }
    EXPECT_GT(ranges, 10u);

    // The access log sees exactly these requests, which is what tests of the
    // installer count downloaded bytes with.
    auto log = nginx.requests(requests);
    ASSERT_EQ(log.size(), requests);
    EXPECT_EQ(log.front().uri, "/stable-linux.signed");
    std::size_t logged_ranges = 0;
    for (const auto& access : log)
        if (!access.range.empty()) {
            ++logged_ranges;
            EXPECT_EQ(access.status, 206);
            // Skips the six characters of "bytes " and stops at the slash: "bytes 3-4/9" gives
            // 3-4, which must be the range that was asked for.
            EXPECT_EQ("bytes=" + access.content_range.substr(6, access.content_range.find('/') - 6), access.range);
        }
    EXPECT_EQ(logged_ranges, ranges);
}

TEST(Serve, TemporaryFilesAreNotServed) {
    TempDir server;
    write_file(server / "objects/.tmpAbCdEf", "half an object");
    write_file(server / ".stable-linux.signed.xyzxyz", "half a catalogue");
    Nginx nginx(server.path());
    httplib::Client client("127.0.0.1", nginx.port());
    // Both files are on disk before nginx starts, so a 404 does not come from a missing file.
    for (const char* path : {"/objects/.tmpAbCdEf", "/.stable-linux.signed.xyzxyz"}) {
        auto response = client.Get(path);
        EXPECT_TRUE(response) << path;
        if (response) {
            EXPECT_EQ(response->status, 404) << path;
        }
    }
}

} // namespace
} // namespace talvenor::test
