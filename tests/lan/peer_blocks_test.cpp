// Installing with other launchers of the local network as block sources:
// a real release server (nginx), a real sharing launcher, and in-process
// peers that misbehave on purpose. Whatever a peer does, the game installs
// and verifies, and what no peer gave the release server gives.
#include "lan/peer_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/sha256.h"
#include "lan/sharing.h"
#include "lib/catalogue/feed.h"
#include "lib/catalogue/packed_release.h"
#include "lib/channel/state.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor::lan {
namespace {

namespace fs = std::filesystem;

// Publishes one release on nginx and keeps its blocks in memory, so that a test can put up a peer
// that knows the right bytes and decides for itself what to send. Tests then compare where the
// bytes came from with `total`.
class PeerBlocksTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path server = root / "server";
    fs::path game = root / "game";
    std::optional<test::Nginx> nginx;
    Release release;
    std::map<std::string, std::string> blocks; // by hash
    std::uint64_t total = 0;

    void SetUp() override {
        fs::create_directories(server);
        nginx.emplace(server);
        test::write_file(game / "talvenor.x86_64", "#!/bin/sh\nexit 0\n");
        test::write_file(game / "data/world.pak", test::seeded_text(6 << 20, 21));
        test::write_file(game / "data/music.ogg", test::seeded_text(700000, 22));
        release = test::make_release(game, server, {"1.0.0", "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
                      .release;
        // Cuts each file again by the sizes in its record, adding up offsets as it goes. `total`
        // sums file sizes while the map holds distinct hashes, so a block occurring twice would
        // count twice in `total` and once in `blocks`.
        for (const Asset& asset : release.files) {
            std::string bytes = test::read_file(game / asset.path);
            std::size_t offset = 0;
            for (const Chunk& block : asset.chunks) {
                blocks[block.hash] = bytes.substr(offset, block.size);
                offset += block.size;
            }
            total += asset.size;
        }
        ASSERT_GT(blocks.size(), 12u) << "enough blocks for several requests to every peer";
    }

    // Installs the release with no earlier game to take blocks from, so what arrives comes from a
    // peer or from the release server.
    Result<Progress> install_into(const fs::path& channel_dir, std::vector<Peer> peers) {
        auto feed = Feed::create(nginx->url(), test::test_key_hex());
        if (!feed) return feed.error();
        PeerOptions options;
        // A trickling peer is cut off after a second rather than ten.
        options.window = std::chrono::milliseconds(1000);
        // The install options hold a plain pointer to `source`, so it has to live until install
        // returns.
        PeerBlocks source(std::move(peers), options);
        InstallOptions install_options;
        install_options.blocks = peers.empty() && source.live() == 0 ? nullptr : &source;
        Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
        return install(channel_dir, std::nullopt, *feed, PackedRelease::pack(Release(release)), quiet, install_options);
    }

    // Returns empty text when the installed version verifies and the reason otherwise, so that
    // comparing with "" prints the reason on failure.
    std::string verified(const fs::path& channel_dir) {
        auto state = State::load(channel_dir);
        if (!state || !state->current) return "nothing installed";
        auto checked = verify(channel_dir / *state->current, release);
        return checked ? "" : checked.error().text();
    }

    // The text is built here from a loopback address and a port number, so the parsed result is
    // dereferenced without a check.
    static Peer peer_at(std::uint16_t port) { return *peer_from_text("127.0.0.1:" + std::to_string(port)); }
};

TEST_F(PeerBlocksTest, ASharingLauncherGivesEveryBlockAndTheServerNone) {
    fs::path first = root / "a/games";
    // With no peers the whole release comes from nginx. This fills the directory that the second
    // half of the test shares.
    auto from_server = install_into(first / "stable", {});
    ASSERT_TRUE(from_server) << from_server.error().text();
    EXPECT_EQ(from_server->downloaded, total);

    SharingOptions options;
    options.announce = false;
    auto sharing = Sharing::start(first, options);
    ASSERT_TRUE(sharing) << sharing.error().text();
    // Taken after the first install, which did use the server, so that the comparison below covers
    // the second install alone.
    std::uint64_t served_before = nginx->body_bytes();

    fs::path second = root / "b/games/stable";
    auto from_peer = install_into(second, {peer_at((*sharing)->port())});
    ASSERT_TRUE(from_peer) << from_peer.error().text();
    // `network` counts the bytes taken from peers, `downloaded` those from the release server, and
    // `done` covers both.
    EXPECT_EQ(from_peer->network, total);
    EXPECT_EQ(from_peer->downloaded, 0u);
    EXPECT_EQ(from_peer->done, total);
    EXPECT_EQ(nginx->body_bytes(), served_before) << "the release server sent nothing";
    EXPECT_EQ(verified(second), "");
    EXPECT_EQ(verified(first / "stable"), "") << "the sharer's game is only read";
}

// How a hostile or failing peer answers the n-th request (from 0) for a block.
using Behaviour = std::function<void(std::size_t n, const std::string& bytes, httplib::Response&)>;

TEST_F(PeerBlocksTest, APeerThatFailsOrLiesCostsTimeNeverAWrongByte) {
    // Sends one block, intact or with a bit flipped in its first byte, and then filler for as long
    // as the other side takes it. The reply is chunked, so no length is announced that would tell
    // the client where to stop.
    auto endless = [](const std::string& bytes, bool right_first, httplib::Response& r) {
        std::string first = bytes;
        if (!right_first) first[0] = static_cast<char>(first[0] ^ 1);
        // The provider runs after the handler has returned, so it owns a copy of the block instead
        // of referring to the handler's arguments.
        r.set_chunked_content_provider("application/octet-stream", [first](std::size_t, httplib::DataSink& sink) {
            if (!sink.write(first.data(), first.size())) return false;
            std::string more(65536, 'x');
            // A write fails once the connection is closed, and that is what ends this loop: the
            // client has to hang up first.
            while (sink.write(more.data(), more.size())) {}
            return false;
        });
    };
    struct Case {
        const char* name;
        Behaviour behaviour;
        // True when the installer must give the peer up and get the remaining blocks from the
        // release server.
        bool dropped;
        std::size_t honest_requests; // requests answered well before it fails
    };
    const Case cases[] = {
        {"serves wrong bytes",
         [](std::size_t, const std::string& bytes, httplib::Response& r) {
             std::string wrong = bytes;
             // The length stays right, so the damage shows only when the block is hashed.
             wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 0x20);
             r.set_content(wrong, "application/octet-stream");
         },
         true, 0},
        {"announces a version it does not have",
         [](std::size_t, const std::string&, httplib::Response& r) { r.status = 404; }, true, 0},
        {"sends a block of another length",
         [](std::size_t, const std::string& bytes, httplib::Response& r) {
             // One byte more than the record says, with the right block in front.
             r.set_content(bytes + "!", "application/octet-stream");
         },
         true, 0},
        {"never stops sending after the right block",
         [&](std::size_t, const std::string& bytes, httplib::Response& r) { endless(bytes, true, r); }, false, 0},
        {"never stops sending wrong bytes",
         [&](std::size_t, const std::string& bytes, httplib::Response& r) { endless(bytes, false, r); }, true, 0},
        {"trickles",
         [](std::size_t, const std::string& bytes, httplib::Response& r) {
             r.set_content_provider(bytes.size(), "application/octet-stream",
                                    [bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        // At most 64 bytes every 200 ms is about 320 bytes a
                                        // second. Data keeps arriving, so the connection never
                                        // looks idle, yet a 64 KiB block would take more than
                                        // three minutes. The window of one second set in
                                        // `install_into` is what ends it.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                        // The last piece is cut to what is left: at offset 960 of
                                        // a 1000-byte block it is 40 bytes, not 64.
                                        return sink.write(bytes.data() + offset,
                                                          std::min<std::size_t>(64, bytes.size() - offset));
                                    });
         },
         true, 0},
        {"leaves mid-transfer",
         [](std::size_t n, const std::string& bytes, httplib::Response& r) {
             // Requests 0, 1 and 2 get whole blocks and the failure starts with request 3, which
             // is why this case allows three honest requests.
             if (n < 3) return r.set_content(bytes, "application/octet-stream");
             r.set_content_provider(bytes.size(), "application/octet-stream",
                                    [bytes](std::size_t, std::size_t, httplib::DataSink& sink) {
                                        // The reply announces the full length, but half of it is
                                        // sent before the provider returns false and breaks the
                                        // transfer off. The client is left with a short body.
                                        sink.write(bytes.data(), bytes.size() / 2);
                                        return false;
                                    });
         },
         true, 3},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpServer peer;
        // Requests arrive on the server's own threads, several at a time, so the counter is
        // atomic. The increment also gives each request its own number `n`.
        std::atomic<std::size_t> asked{0};
        peer.get("/blocks/(.*)", [&](const httplib::Request& q, httplib::Response& r) {
            auto found = blocks.find(q.matches[1]);
            if (found == blocks.end()) return void(r.status = 404);
            c.behaviour(asked++, found->second, r);
        });
        peer.start();

        // A new directory for each case, so that no block installed by an earlier case can stand
        // in for one this peer should have sent.
        fs::path channel_dir = root / ("host" + std::to_string(run++)) / "games/stable";
        auto installed = install_into(channel_dir, {peer_at(peer.port())});
        ASSERT_TRUE(installed) << installed.error().text();
        EXPECT_EQ(verified(channel_dir), "");
        // Each byte of the game is counted once, under the source that finally gave it. Bytes that
        // were refused appear in neither number.
        EXPECT_EQ(installed->network + installed->downloaded, total);
        if (c.dropped) {
            // Dropped at its first failure: only the requests already in
            // flight beside that one reach it.
            EXPECT_LE(asked.load(), c.honest_requests + PeerOptions{}.connections);
            EXPECT_GT(installed->downloaded, 0u);
        } else {
            // The one peer that is kept sends the right block before its endless filler. The block
            // is complete and matches its hash by then, so the filler costs a connection but no
            // block has to come from the server.
            EXPECT_EQ(installed->network, total);
        }
        // The handler refers to `asked`, which is declared after `peer` and so destroyed before
        // it. Stopping here ends the requests while the counter still exists.
        peer.stop();
    }
}

TEST_F(PeerBlocksTest, APeerThatIsGoneOrDroppedLeavesTheOthersServing) {
    fs::path first = root / "a/games";
    ASSERT_TRUE(install_into(first / "stable", {}));
    SharingOptions options;
    options.announce = false;
    auto sharing = Sharing::start(first, options);
    ASSERT_TRUE(sharing) << sharing.error().text();

    // Answers any hash with the same 1000 bytes, so its blocks cannot match what was asked for.
    test::HttpServer liar;
    std::atomic<std::size_t> lies{0};
    liar.get("/blocks/(.*)", [&](const httplib::Request&, httplib::Response& r) {
        ++lies;
        r.set_content(std::string(1000, 'x'), "application/octet-stream");
    });
    liar.start();
    test::HttpServer gone;
    gone.start();
    // Starting and stopping a server yields a port that was free a moment ago and where nothing
    // listens now, so connecting to it fails.
    std::uint16_t gone_port = gone.port();
    gone.stop();

    fs::path channel_dir = root / "b/games/stable";
    auto installed = install_into(channel_dir, {peer_at(liar.port()), peer_at(gone_port), peer_at((*sharing)->port())});
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(verified(channel_dir), "");
    // The liar is dropped at its first bad block, so it sees no more requests than may be under
    // way at once. Without the drop it would be asked again and again.
    EXPECT_LE(lies.load(), PeerOptions{}.connections);
    EXPECT_GT(installed->network, total / 2) << "the honest peer gives most blocks";
    EXPECT_EQ(installed->network + installed->downloaded, total);
}

TEST_F(PeerBlocksTest, LaunchersInstallingTogetherFetchTheReleaseFromTheServerOnce) {
    // Two launchers that share what they install, started together: each
    // fetches the blocks of its share from the server and the rest from
    // the other as they arrive.
    struct Side {
        fs::path games;
        std::unique_ptr<Sharing> sharing;
        // Begins as an error, so a side whose install never stored a result fails the assertion
        // after the join.
        Result<Progress> result = Error("not run");
    };
    Side sides[2] = {{root / "a/games", {}}, {root / "b/games", {}}};
    const char* names[2] = {"launcher-a", "launcher-b"};
    auto packed = PackedRelease::pack(Release(release));
    // Both sides are sharing before either thread starts, because each thread needs the port of
    // the other and may ask it for blocks at once.
    for (Side& side : sides) {
        SharingOptions options;
        options.announce = false;
        auto started = Sharing::start(side.games, options);
        ASSERT_TRUE(started) << started.error().text();
        side.sharing = std::move(*started);
        side.sharing->share_partial(side.games / "stable/.1.0.0.partial", packed);
    }
    // Makes a new feed on each call, so the two threads and their block sources need not share
    // one. Inside this test the name hides the fixture's directory `server`.
    auto server = [&]() { return Feed::create(nginx->url(), test::test_key_hex()); };
    std::uint64_t sent_before = nginx->body_bytes();
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            // `1 - i` is the other side: 1 for 0 and 0 for 1. The partner is described as holding
            // no finished version, just 1.0.0 in progress, which matches what its `share_partial`
            // call offers.
            Peer other = peer_at(sides[1 - i].sharing->port());
            other.name = names[1 - i];
            other.holdings.clear();
            other.partial["stable"] = {"1.0.0"};
            PeerOptions options;
            options.own_name = names[i];
            options.server = server;
            // The partner goes in as the third argument and the list of ordinary peers stays
            // empty, so blocks can come from the partner or the server and nowhere else.
            PeerBlocks source({}, options, {other});
            auto feed = server();
            InstallOptions install_options;
            install_options.blocks = &source;
            Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
            // Each thread writes the result of its own side and the main thread reads them after
            // joining both, so no lock is needed.
            sides[i].result = install(sides[i].games / "stable", std::nullopt, *feed,
                                      PackedRelease::pack(Release(release)), quiet, install_options);
            // As the launcher does: the finished version is shared from
            // where it now lies, for a partner still at work.
            sides[i].sharing->refresh();
        });
    for (std::thread& thread : threads) thread.join();
    for (Side& side : sides) {
        ASSERT_TRUE(side.result) << side.result.error().text();
        EXPECT_EQ(verified(side.games / "stable"), "");
        EXPECT_GT(side.result->network, 0u) << "each took the other's share from it";
        EXPECT_GT(side.result->downloaded, 0u) << "each fetched its own share";
    }
    std::uint64_t sent = nginx->body_bytes(2 * blocks.size() / 3) - sent_before;
    // Two separate installs would make the server send twice `total`. The limit of 1.1 times
    // `total` leaves a tenth for blocks that both sides fetch.
    EXPECT_LE(sent, total + total / 10) << "the server sent the game about once, not twice";
}

TEST_F(PeerBlocksTest, APartnerThatNeverDeliversItsShareIsWaitedForOnlyAWhile) {
    test::HttpServer partner;
    std::atomic<int> asked{0};
    // The partner is reachable and answers promptly but has no block to give, so what is tested is
    // the wait for its share and not a failed connection.
    partner.get("/blocks/(.*)", [&](const httplib::Request&, httplib::Response& r) {
        ++asked;
        r.status = 404;
    });
    partner.start();
    Peer other = peer_at(partner.port());
    other.name = "launcher-b";
    other.holdings.clear();
    other.partial["stable"] = {"1.0.0"};
    PeerOptions options;
    options.own_name = "launcher-a";
    options.server = [&]() { return Feed::create(nginx->url(), test::test_key_hex()); };
    // Keeps the wait short: after 300 ms the installer must stop counting on the partner and turn
    // to the release server.
    options.patience = std::chrono::milliseconds(300);
    PeerBlocks source({}, options, {other});
    auto feed = Feed::create(nginx->url(), test::test_key_hex());
    InstallOptions install_options;
    install_options.blocks = &source;
    Reporter quiet = [](const Progress&) -> Result<void> { return {}; };
    fs::path channel_dir = root / "a/games/stable";
    auto installed =
        install(channel_dir, std::nullopt, *feed, PackedRelease::pack(Release(release)), quiet, install_options);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_EQ(verified(channel_dir), "");
    // All bytes came from the server, the partner's share included, so giving up on the partner
    // left no gap.
    EXPECT_EQ(installed->downloaded, total);
    // Without this check the test would also pass if the partner had been ignored from the start.
    EXPECT_GT(asked.load(), 0) << "its share was asked for";
}

} // namespace
} // namespace talvenor::lan
