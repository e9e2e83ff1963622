// The block server of a sharing launcher, over a channel directory laid out
// as the installer leaves it, asked by a real HTTP client on 127.0.0.1.
#include "lan/block_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/http.h"
#include "base/sha256.h"
#include "lan/sharing.h"
#include "lib/catalogue/release.h"
#include "lib/channel/state.h"
#include "support/fixtures.h"
#include "support/publishing.h"

namespace talvenor::lan {
namespace {

namespace fs = std::filesystem;

// A version directory with its release record as the installer leaves it,
// its blocks cut by the publisher's own builder.
void keep_version(const fs::path& root, const fs::path& channel_dir, const std::string& version, std::uint64_t seed) {
    // Everything the two versions hold differs: the script echoes its own version and the data
    // files come from different seeds. A block's hash therefore tells which version it belongs to.
    fs::path game = channel_dir / version;
    test::write_file(game / "talvenor.x86_64", "#!/bin/sh\necho " + version + "\n");
    test::write_file(game / "data/world.pak", test::seeded_text(3 << 20, seed));
    test::write_file(game / "data/maps/north.map", test::seeded_text(5000, seed + 1));
    Release release =
        test::make_release(game, root / "server", {version, "stable", "linux", "Выпуск", "Заметки"}, test::test_key())
            .release;
    // The record goes beside the version directory, not inside it: "1.0.0.json" next to "1.0.0".
    // `record` reads it back from there.
    test::write_file(channel_dir / (version + ".json"), release.write());
}

// A status of -1 means that no response came at all; the body then holds the error text.
struct Answer {
    int status = 0;
    std::string body;
};

class BlockServerTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path games = root / "games";
    fs::path stable = games / "stable";
    std::unique_ptr<Sharing> sharing;

    // The versions and the state are on disk before sharing starts, because the server indexes
    // what it finds then and looks again only on a refresh.
    void SetUp() override {
        keep_version(root.path(), stable, "1.0.0", 40);
        keep_version(root.path(), stable, "1.1.0", 50);
        State kept{"1.1.0", "1.0.0", "1.1.0"};
        ASSERT_TRUE(kept.commit(stable));
        SharingOptions options;
        options.announce = false;
        auto started = Sharing::start(games, options);
        ASSERT_TRUE(started) << started.error().text();
        sharing = std::move(*started);
    }

    Answer ask(const std::string& path, const std::string& method = "GET") {
        auto client = HttpClient::create();
        if (!client) return {-1, client.error().text()};
        HttpRequest request;
        request.method = method;
        request.url = "http://127.0.0.1:" + std::to_string(sharing->port()) + path;
        auto response = client->send(request);
        if (!response) return {-1, response.error().text()};
        // The body is read up to 2 MiB. If reading fails, the status stays as received and the
        // error text becomes the body, so a comparison of bodies fails and shows the reason.
        auto body = response->read_all(2 << 20);
        return {response->status(), body ? *body : "read: " + body.error().text()};
    }

    // Throws when the record does not read. GoogleTest reports that as a failure of the running
    // test, so callers use the result unchecked.
    Release record(const std::string& name) {
        auto text = read_file(stable / (name + ".json"));
        auto release = Release::read(text ? *text : "");
        if (!release) throw std::runtime_error(release.error().text());
        return *release;
    }
};

TEST_F(BlockServerTest, ServesEveryBlockOfTheKeptVersionsByItsHashAndNothingElse) {
    // The current version comes first, then the previous one.
    EXPECT_EQ(sharing->holdings(), (Holdings{{"stable", {"1.1.0", "1.0.0"}}}));
    std::size_t blocks = 0;
    for (const char* version : {"1.1.0", "1.0.0"}) {
        for (const Asset& asset : record(version).files) {
            std::string bytes = test::read_file(stable / version / asset.path);
            // A file's blocks lie back to back in the order of the record, so the offset of a
            // block is the sum of the sizes before it: blocks of 100 and 50 bytes put the third at
            // 150.
            std::size_t offset = 0;
            for (const Chunk& block : asset.chunks) {
                Answer answer = ask("/blocks/" + block.hash);
                ASSERT_EQ(answer.status, 200) << version << "/" << asset.path;
                EXPECT_EQ(answer.body, bytes.substr(offset, block.size)) << version << "/" << asset.path;
                offset += block.size;
                ++blocks;
            }
        }
    }
    // Records without files or blocks would pass the loops above without a single request; this
    // count rules that out.
    EXPECT_GT(blocks, 4u);

    std::string known = record("1.1.0").files[0].chunks[0].hash;
    std::string upper = known;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        const char* name;
        std::string path;
        std::string method;
        int status;
    };
    // The last case names a block that is served on GET, so its 405 comes from the method alone.
    // The others use GET and differ from a good request only in the path.
    const Case cases[] = {
        {"unknown hash", "/blocks/" + digest(std::string_view("nobody has this")), "GET", 404},
        {"hash in capitals", "/blocks/" + upper, "GET", 404},
        {"hash too short", "/blocks/" + known.substr(1), "GET", 404},
        {"a file's path", "/blocks/../1.1.0/talvenor.x86_64", "GET", 404},
        {"the state file", "/state.json", "GET", 404},
        {"the root", "/", "GET", 404},
        {"a write", "/blocks/" + known, "POST", 405},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.path, c.method).status, c.status) << c.name;
}

TEST_F(BlockServerTest, NeverSendsADamagedBlockNorFollowsALink) {
    Asset world = record("1.1.0").files[1];
    // The index 1 relies on the order of files in the record. Stopping here keeps a change of that
    // order from damaging one file and asking for the blocks of another.
    ASSERT_EQ(world.path, "data/world.pak");
    fs::path file = stable / "1.1.0" / world.path;
    std::string bytes = test::read_file(file);

    // The same bytes reached through a link are not the version's own.
    fs::path outside = root / "outside.pak";
    test::write_file(outside, bytes);
    // create_symlink fails when the path exists, so the file is removed first. Sharing is not
    // refreshed after any of these edits: the answers must follow what lies on disk when the
    // request comes.
    fs::remove(file);
    fs::create_symlink(outside, file);
    EXPECT_EQ(ask("/blocks/" + world.chunks[0].hash).status, 404);

    // A copy damaged on this disk would only cost the peer time.
    fs::remove(file);
    // One flipped bit at offset 10 damages the first block and leaves the length alone, so the
    // second block keeps both its place and its bytes.
    bytes[10] ^= 1;
    test::write_file(file, bytes);
    EXPECT_EQ(ask("/blocks/" + world.chunks[0].hash).status, 404);
    EXPECT_EQ(ask("/blocks/" + world.chunks[1].hash).status, 200) << "the blocks around it are intact";
}

TEST_F(BlockServerTest, ARefreshServesWhatIsKeptNow) {
    // No file is the same in both versions, so this block is held by 1.0.0 alone. If 1.1.0 had it
    // too, it would still be served after the refresh.
    std::string old_block = record("1.0.0").files[1].chunks[0].hash;
    ASSERT_EQ(ask("/blocks/" + old_block).status, 200);
    // The previous version has been dropped from the state (its directory
    // stays until the installer removes it).
    State only_current{"1.1.0", std::nullopt, "1.1.0"};
    ASSERT_TRUE(only_current.commit(stable));
    EXPECT_EQ(ask("/blocks/" + old_block).status, 200) << "the index is read only on a refresh";
    sharing->refresh();
    // The files of 1.0.0 are still on disk here, so the 404 follows from the state and not from a
    // missing file.
    EXPECT_EQ(ask("/blocks/" + old_block).status, 404);
    EXPECT_EQ(sharing->holdings(), (Holdings{{"stable", {"1.1.0"}}}));
}

} // namespace
} // namespace talvenor::lan
