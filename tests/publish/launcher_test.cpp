/*
 * Covers publishing the launcher itself: an executable goes into a zip archive, and a signed
 * manifest beside it names the version and the archive's hash. The tests call publish_launcher
 * directly, then run the same work through the command line, and read the results back with the
 * self_update code that launchers use. Both files land in a "download" folder next to the release
 * directory, not inside it. What is already published there decides whether a later launcher may
 * replace it, so several tests publish more than once into one root.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "lib/catalogue/feed.h"
#include "publish/program.h"
#include "publish_lib/launcher.h"
#include "publish_lib/layout.h"
#include "self_update/archive.h"
#include "self_update/manifest.h"
#include "self_update/stage.h"
#include "support/fixtures.h"
#include "support/nginx.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;
using publish::LauncherRelease;
using publish::publish_launcher;
using publish::Replace;

// Newer than the launcher these tests are built as, so launchers take it.
constexpr const char* OFFERED = "0.2.0";

// Returns 0 when the path cannot be read, which fails a comparison with a real mode. The mask
// 07777 keeps the set-id and sticky bits, so an unexpected one of those is noticed as well.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Bytes that stand in for a launcher executable of `version`: they carry
// its build id as a real build does.
std::string launcher_bytes(std::string_view version, std::size_t size, std::uint64_t seed) {
    // For version 0.2.0 the text ends in "talvenor-launcher-v1/0.2.0/end". The publisher compares
    // the version found there with the one it is asked to publish.
    return seeded_text(size, seed) + "talvenor-launcher-v1/" + std::string(version) + "/end";
}

// The release directory below `root`, as `release --server` leaves it.
fs::path release_dir(const TempDir& root) {
    // The objects folder has to exist, or publish_launcher answers that there is no release in the
    // directory.
    fs::create_directories(root / "updates/objects");
    return root / "updates";
}

// A missing folder gives an empty list because the iterator reports through `ec` and does not
// throw. Directory order is unspecified, so the names are sorted for comparison.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LauncherPublish, TheLaunchersOwnReadersTakeWhatIsPublished) {
    TempDir work, root;
    std::string executable = launcher_bytes(OFFERED, 200000, 3);
    // The input is named differently from the file in the archive: it must come out as
    // "talvenor-launcher" whatever the build was called.
    write_file(work / "talvenor-launcher.bin", executable);
    auto key = test_key();
    auto published = publish_launcher({OFFERED, work / "talvenor-launcher.bin"}, release_dir(root), key);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_TRUE(published->written);

    // The trailing slash is deliberate. Taking the parent of "updates/" in the plain way gives
    // "updates" again, and the folder would end up inside the release directory.
    fs::path download = publish::download_dir(root / "updates/");
    EXPECT_EQ(download, root / "download");
    EXPECT_EQ(published->manifest, download / "launcher.signed");
    EXPECT_EQ(published->archive, download / "talvenor-launcher-linux.zip");
    EXPECT_EQ(names_in(download), (std::vector<std::string>{"launcher.signed", "talvenor-launcher-linux.zip"}))
        << "no temporary file is left behind";
    // Readable by everyone, so a web server running as another user can deliver both files.
    EXPECT_EQ(mode_of(published->manifest), 0644u);
    EXPECT_EQ(mode_of(published->archive), 0644u);

    std::string signed_bytes = read_file(published->manifest);
    std::string archive = read_file(published->archive);
    EXPECT_EQ(published->archive_hash, digest(archive));
    // Compares the signed text byte for byte after the 64 bytes of signature. A change in field
    // order or spacing shows up here even if the readers would accept it.
    EXPECT_EQ(signed_bytes.substr(64),
              R"({"kind":"talvenor-launcher-v1","version":"0.2.0","archives":{"linux":")" + digest(archive) + "\"}}");
    auto manifest = self_update::verified(key.public_key(), signed_bytes);
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->version, OFFERED);
    EXPECT_EQ(manifest->archives, (std::map<std::string, std::string>{{"linux", digest(archive)}}));

    TempDir unpacked;
    auto result = self_update::unpack(archive, unpacked.path());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(read_file(unpacked / "talvenor-launcher"), executable);
    // The archive has to carry the executable bit, or the unpacked launcher could not be started.
    EXPECT_EQ(mode_of(unpacked / "talvenor-launcher"), 0755u);
}

TEST(LauncherPublish, RefusesBeforeWritingAnything) {
    // Says what is put at the executable's path before publishing. Cases about the version or the
    // server directory use `good`, so that nothing else can be the cause of the refusal.
    enum class Exe { good, missing, empty, directory, too_large, incompressible, unmarked, other_version };
    struct Case {
        const char* name;
        const char* version;
        Exe executable;
        const char* error;
    };
    const Case cases[] = {
        {"two groups", "0.2", Exe::good, "invalid launcher version \"0.2\""},
        {"a letter", "0.2.0a", Exe::good, "invalid launcher version"},
        {"empty version", "", Exe::good, "invalid launcher version"},
        {"missing executable", OFFERED, Exe::missing, "cannot read the launcher executable"},
        {"empty executable", OFFERED, Exe::empty, "is empty"},
        {"a directory", OFFERED, Exe::directory, "is not a regular file"},
        {"executable past 64 MiB", OFFERED, Exe::too_large, "launchers unpack at most 67108864"},
        // Random bytes do not shrink: the archive's own headers take it past
        // the limit although the executable is below it.
        {"archive past 64 MiB", OFFERED, Exe::incompressible, "the launcher archive would take"},
        {"no build id", OFFERED, Exe::unmarked, "carries no launcher version"},
        {"the build of another version", OFFERED, Exe::other_version, "is version 0.1.2, not 0.2.0"},
        {"a document root for --server", OFFERED, Exe::good, "no release in "},
    };
    auto key = test_key();
    for (const auto& c : cases) {
        TempDir work, root;
        fs::path path = work / "launcher";
        switch (c.executable) {
        case Exe::good: write_file(path, launcher_bytes(OFFERED, 100, 1)); break;
        // The marker is there but no version or end follows, so finding the prefix alone must not
        // count as a build id.
        case Exe::unmarked: write_file(path, seeded_text(1000, 1) + "talvenor-launcher-v1/"); break;
        case Exe::other_version: write_file(path, launcher_bytes("0.1.2", 1000, 1)); break;
        case Exe::missing: break;
        case Exe::empty: write_file(path, ""); break;
        case Exe::directory: fs::create_directory(path); break;
        case Exe::too_large:
            write_file(path, "");
            // One byte past the limit, the smallest size that must be refused. The file holds no
            // build id either, so the size has to be checked first for the expected message to
            // appear.
            fs::resize_file(path, publish::MAX_LAUNCHER_ARCHIVE_SIZE + 1); // sparse: costs no disk
            break;
        // The executable stays 32 bytes under the limit. A zip entry's local header takes 30 bytes
        // and the name "talvenor-launcher" 17 more, so these 47 bytes already pass it, before the
        // central directory is added.
        case Exe::incompressible: write_file(path, seeded_text(publish::MAX_LAUNCHER_ARCHIVE_SIZE - 32, 9)); break;
        }
        // The last case names the folder above the release directory.
        fs::path server = std::string_view(c.name).starts_with("a document root") ? root.path() : release_dir(root);
        auto published = publish_launcher({c.version, path}, server, key);
        EXPECT_FALSE(published) << c.name;
        if (!published) {
            EXPECT_NE(published.error().text().find(c.error), std::string::npos)
                << c.name << ": " << published.error().text();
        }
        // Two places are checked because the folder goes beside the given server directory. For
        // "updates" that is inside root; for root itself, used in the last case, it would be in
        // root's parent.
        EXPECT_FALSE(fs::exists(root / "download")) << c.name << ": nothing is written";
        EXPECT_FALSE(fs::exists(root.path().parent_path() / "download")) << c.name << ": nothing is written";
    }
}

TEST(LauncherPublish, ReplacesThePublishedLauncherOnlyByTheRules) {
    struct Case {
        const char* name;
        const char* version;
        std::uint64_t executable_seed; // 1 is the launcher published first
        std::uint8_t key_seed;         // 1 is the key it was signed with
        Replace replace;
        const char* error; // nullptr: published
        bool written;
    };
    const Case cases[] = {
        {"newer version", "0.3.0", 2, 1, Replace::newer, nullptr, true},
        {"the same launcher again", "0.2.0", 1, 1, Replace::newer, nullptr, false},
        {"older version", "0.1.9", 2, 1, Replace::newer, "older than the published launcher 0.2.0", false},
        {"older version, forced", "0.1.9", 2, 1, Replace::any, nullptr, true},
        {"same version, other executable", "0.2.0.0", 2, 1, Replace::newer, "already published with another archive",
         false},
        {"another key", "0.3.0", 2, 2, Replace::newer, "does not verify with this key", false},
        {"another key, forced", "0.3.0", 2, 2, Replace::any, nullptr, true},
    };
    for (const auto& c : cases) {
        TempDir work, root;
        write_file(work / "first", launcher_bytes(OFFERED, 5000, 1));
        // The second executable carries the case's own version, so the build id check passes and
        // only the replacement rules decide.
        write_file(work / "second", launcher_bytes(c.version, 5000, c.executable_seed));
        auto first = publish_launcher({OFFERED, work / "first"}, release_dir(root), test_key(1));
        EXPECT_TRUE(first) << c.name << ": " << first.error().text();
        if (!first) continue;
        // Kept from before the second attempt, to prove that a refusal leaves both published files
        // unchanged.
        std::string manifest = read_file(first->manifest), archive = read_file(first->archive);

        auto key = test_key(c.key_seed);
        auto second = publish_launcher({c.version, work / "second"}, release_dir(root), key, c.replace);
        if (c.error) {
            EXPECT_FALSE(second) << c.name;
            if (!second) {
                EXPECT_NE(second.error().text().find(c.error), std::string::npos)
                    << c.name << ": " << second.error().text();
            }
            EXPECT_EQ(read_file(first->manifest), manifest) << c.name;
            EXPECT_EQ(read_file(first->archive), archive) << c.name;
            continue;
        }
        EXPECT_TRUE(second) << c.name << ": " << second.error().text();
        if (!second) continue;
        EXPECT_EQ(second->written, c.written) << c.name;
        // Checked with the key of the second attempt. After a forced change of key the manifest
        // must verify with the new one.
        auto offered = self_update::verified(key.public_key(), read_file(second->manifest));
        EXPECT_TRUE(offered) << c.name << ": " << offered.error().text();
        if (!offered) continue;
        EXPECT_EQ(offered->version, c.version) << c.name;
        // The hash in the manifest has to match the archive on disk. If only one of the two were
        // replaced, launchers would reject the download.
        EXPECT_EQ(offered->archives.at("linux"), digest(read_file(second->archive))) << c.name;
    }
}

// The launcher's own update check and download against nginx, from files the
// publisher wrote beside the release directory.
TEST(EndToEnd, TheLauncherStagesAPublishedLauncherUpdate) {
    TempDir work, root, data;
    std::string executable = launcher_bytes(OFFERED, 300000, 4);
    write_file(work / "talvenor-launcher", executable);
    auto published = publish_launcher({OFFERED, work / "talvenor-launcher"}, release_dir(root), test_key());
    ASSERT_TRUE(published) << published.error().text();
    // Serves root, not the release directory, because the launcher's files lie in its sibling
    // folder. The feed is given the address of "updates" and has to find "/download" from there.
    Nginx nginx(root.path());
    auto feed = Feed::create(nginx.url() + "/updates", test_key_hex());
    ASSERT_TRUE(feed) << feed.error().text();
    fs::path updates = data / "launcher";

    // With false the call only reports the offered version, and `ready` stays false. The next call
    // passes true and also downloads the archive.
    auto checked = self_update::launcher_update(*feed, updates, false);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->version, OFFERED);
    EXPECT_FALSE(checked->ready);

    auto staged = self_update::launcher_update(*feed, updates, true);
    ASSERT_TRUE(staged) << staged.error().text();
    EXPECT_EQ(staged->version, OFFERED);
    EXPECT_TRUE(staged->ready);

    // Both calls together make three requests, with the manifest first and the archive last.
    auto log = nginx.requests(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].uri, "/download/launcher.signed");
    EXPECT_EQ(log[2].uri, "/download/talvenor-launcher-linux.zip");
    for (const auto& access : log) EXPECT_EQ(access.status, 200) << access.uri;

    // Reads the staged update back from the updates folder and verifies it with the feed's key.
    // Unpacking it must give the executable that was published.
    auto bundle = self_update::cached(updates, feed->key());
    ASSERT_TRUE(bundle) << bundle.error().text();
    EXPECT_EQ(bundle->manifest.version, OFFERED);
    TempDir unpacked;
    ASSERT_TRUE(self_update::unpack(bundle->archive, unpacked.path()));
    EXPECT_EQ(read_file(unpacked / "talvenor-launcher"), executable);
}

TEST(LauncherCli, PublishesAndReportsFailuresWithTheirStatus) {
    TempDir dir;
    auto made = publish::create_key_file(dir / "key");
    ASSERT_TRUE(made) << made.error().text();
    write_file(dir / "exe", launcher_bytes("0.2.0", 4000, 6));
    write_file(dir / "old-exe", launcher_bytes("0.1.0", 4000, 7));
    std::string key = "--key=" + (dir / "key").string();
    // Only "updates" has an objects folder. The web root above it has none, which is why the case
    // naming it is refused.
    fs::create_directories(dir / "root/updates/objects");
    std::string server = "--server=" + (dir / "root/updates").string();
    std::string exe = "--executable=" + (dir / "exe").string();
    std::string old_exe = "--executable=" + (dir / "old-exe").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out; // nullptr: empty
        const char* err; // nullptr: empty
    };
    // The cases share one server directory and build on each other, so their order matters.
    // "again" needs the launcher from "published", and "older" is refused because 0.2.0 is in
    // place. The forced case comes last since it replaces that launcher with 0.1.0. A malformed
    // version exits with 1, while a missing option is a usage error and exits with 2.
    const Case cases[] = {
        {"help", {"launcher", "--help"}, 0, "Usage: talvenor-publish launcher", nullptr},
        {"missing executable option", {"launcher", key, server, "--version=0.2.0"}, 2, nullptr, "missing --executable"},
        {"bad version", {"launcher", key, server, exe, "--version=2"}, 1, nullptr, "invalid launcher version \"2\""},
        {"published",
         {"launcher", key, server, exe, "--version=0.2.0"},
         0,
         "launcher.signed 0.2.0: talvenor-launcher-linux.zip",
         nullptr},
        {"again", {"launcher", key, server, exe, "--version=0.2.0"}, 0, "already in place", nullptr},
        {"not its own version", {"launcher", key, server, exe, "--version=0.3.0"}, 1, nullptr, "is version 0.2.0"},
        {"the web root",
         {"launcher", key, "--server=" + (dir / "root").string(), exe, "--version=0.2.0"},
         1,
         nullptr,
         "no release in "},
        {"older", {"launcher", key, server, old_exe, "--version=0.1.0"}, 1, nullptr, "use --force"},
        {"older, forced",
         {"launcher", key, server, old_exe, "--version=0.1.0", "--force"},
         0,
         "launcher.signed 0.1.0",
         nullptr},
    };
    for (const auto& c : cases) {
        Outcome result = run_publisher(dir, c.args);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        // A null expectation is a check of its own: success must print nothing to standard error,
        // and failure nothing to standard output.
        if (c.out) EXPECT_NE(result.out.find(c.out), std::string::npos) << c.name << ": " << result.out;
        else EXPECT_TRUE(result.out.empty()) << c.name << ": " << result.out;
        if (c.err) EXPECT_NE(result.err.find(c.err), std::string::npos) << c.name << ": " << result.err;
        else EXPECT_TRUE(result.err.empty()) << c.name << ": " << result.err;
    }
}

} // namespace
} // namespace talvenor::test
