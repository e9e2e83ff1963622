// Several requests in flight: blocks that arrive out of order, a pause
// while many requests are open, and one failing request among many. The
// objects are served from memory by a server whose answers each case shapes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/sha256.h"
#include "lib/catalogue/feed.h"
#include "lib/channel/state.h"
#include "lib/install/install.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/publishing.h"
#include "support/waiting.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ParallelTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path game = root / "game";
    fs::path channel = root / "games/stable";
    Release release;
    std::map<std::string, std::string> objects;
    // Shapes each object answer; by default a correct one.
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::atomic<int> open{0};      // answers not yet ended
    std::atomic<int> most_open{0}; // handlers running at once
    std::mutex closing;            // with `closed`, for waiting on `open`
    std::condition_variable closed;
    // Last, so that it stops before anything its handlers use goes away.
    test::HttpServer server;

    void SetUp() override {
        // Large enough for about a dozen requests in flight at once.
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(8 << 20, 81));
        test::write_file(game / "data/common.pak", test::seeded_text(1 << 20, 82));
        fs::path published = root / "server";
        release =
            test::make_release(game, published, {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
                .release;
        for (const auto& entry : fs::directory_iterator(published / "objects"))
            objects[entry.path().filename().string()] = test::read_file(entry.path());
        server.get(R"(/updates/objects/([0-9a-f]{64}))", [this](const httplib::Request& q, httplib::Response& r) {
            int now = ++open;
            for (int seen = most_open; now > seen && !most_open.compare_exchange_weak(seen, now);) {}
            if (answer) answer(q, r);
            else test::serve_range(objects.at(q.matches[1]), q, r);
            --open;
        });
    }

    // The server starts here, after the case has shaped its answers: its
    // threads then see `answer` through their own start.
    Result<Progress> run(
        Reporter report = [](const Progress&) -> Result<void> { return {}; }, FeedOptions options = {}) {
        server.start();
        auto feed = Feed::create(server.url() + "/updates", test::test_key_hex(), std::move(options));
        if (!feed) return feed.error();
        return install(channel, std::nullopt, *feed, PackedRelease::pack(Release(release)), report);
    }

    void expect_nothing_switched() {
        EXPECT_FALSE(State::load(channel)->current);
        EXPECT_FALSE(fs::exists(channel / "1.0.0"));
        EXPECT_FALSE(fs::exists(channel / "1.0.0.json"));
        EXPECT_TRUE(fs::exists(channel / ".1.0.0.partial")) << "kept for the next run";
    }
};

TEST_F(ParallelTest, BlocksArrivingOutOfOrderEndInAByteExactInstall) {
    // The start of every object comes last.
    answer = [this](const httplib::Request& q, httplib::Response& r) {
        const std::string& object = objects.at(q.matches[1]);
        if (test::range_of(object, q).first == 0) server.stall(300ms);
        test::serve_range(object, q, r);
    };
    auto done = run();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_GT(most_open.load(), 4) << "requests were in flight side by side";
    EXPECT_EQ(done->downloaded, done->total);
    for (const Asset& file : release.files)
        EXPECT_EQ(test::read_file(channel / "1.0.0" / file.path), test::read_file(game / file.path)) << file.path;
}

TEST_F(ParallelTest, PauseWithManyRequestsOpenStopsThemAllAtOnce) {
    // Every object trickles, well above the floor rate, until the pause;
    // from then on no answer moves until install has returned. An install
    // that waited for its open requests to end would wait for the safety
    // limit here, and the answers would then say so.
    test::Flag pressed, returned;
    std::atomic<int> held_to_limit{0};
    answer = [&, this](const httplib::Request& q, httplib::Response& r) {
        const std::string& object = objects.at(q.matches[1]);
        auto [from, to] = test::range_of(object, q);
        if (q.has_header("Range")) {
            r.status = 206;
            r.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                              std::to_string(object.size()));
        }
        // The body goes out after the handler returns: it counts as open
        // until the server lets go of it.
        ++open;
        r.set_content_provider(
            to - from + 1, "application/octet-stream",
            [&, this, from, to](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (pressed.raised() && !returned.wait()) ++held_to_limit;
                server.stall(20ms);
                std::size_t piece = std::min<std::size_t>(4096, to - from + 1 - offset);
                return !server.stopping() && sink.write(object.data() + from + offset, piece);
            },
            [this](bool) {
                {
                    std::lock_guard lock(closing);
                    --open;
                }
                closed.notify_all();
            });
    };
    auto report = [&](const Progress&) -> Result<void> {
        if (!pressed.raised() && open >= 8) pressed.raise();
        if (pressed.raised()) return Error("paused");
        return {};
    };
    // Nothing would cut a held answer off before the safety limit.
    FeedOptions patient;
    patient.object_window = 2 * test::GENEROUS;
    auto done = run(report, patient);
    returned.raise();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "paused");
    EXPECT_GE(most_open.load(), 8);
    EXPECT_EQ(held_to_limit.load(), 0) << "install waited for requests it should have closed";
    // The lock is free the moment install returns, and the server sees
    // every request closed once its answer next moves.
    EXPECT_TRUE(lock(channel));
    std::unique_lock waiting(closing);
    EXPECT_TRUE(closed.wait_for(waiting, test::GENEROUS, [&] { return open == 0; })) << open << " still open";
    expect_nothing_switched();
}

TEST_F(ParallelTest, OneFailingRequestAmongManyEndsTheInstallWithItsError) {
    const Asset& common = release.files[0].path == "data/common.pak" ? release.files[0] : release.files[1];
    ASSERT_EQ(common.path, "data/common.pak");
    const std::string failing = common.objects[0].hash;
    answer = [this, failing](const httplib::Request& q, httplib::Response& r) {
        if (q.matches[1] == failing) {
            r.status = 500;
            return;
        }
        server.stall(200ms);
        test::serve_range(objects.at(q.matches[1]), q, r);
    };
    auto done = run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "HTTP status 500 for " + server.url() + "/updates/objects/" + failing);
    expect_nothing_switched();
    // Every block in staging that holds bytes is a verified one.
    for (const Asset& file : release.files) {
        fs::path staged = channel / ".1.0.0.partial" / file.path;
        if (!fs::exists(staged)) continue;
        std::string bytes = test::read_file(staged);
        std::uint64_t at = 0;
        for (const Chunk& block : file.chunks) {
            if (at >= bytes.size()) break;
            std::string piece = bytes.substr(at, block.size);
            bool hole = piece.find_first_not_of('\0') == std::string::npos;
            EXPECT_TRUE(hole || digest(piece) == block.hash) << file.path << " at " << at;
            at += block.size;
        }
    }
}

} // namespace
} // namespace talvenor
