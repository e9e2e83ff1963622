/*
 * Runs launcher_update() against a local HTTP server and checks the returned status, the number of
 * archive downloads and what is left in the launcher directory. Each case signs a release with a
 * ServerKey, offers it through LauncherServer, prepares a fresh temporary directory and then asks
 * for a check or a download. cached() reads the staged file back with the same key. The server's
 * answers and counters sit behind one mutex, because requests are handled on other threads than
 * the test's own.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "launcher_files.h"
#include "self_update/stage.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace talvenor::self_update {
namespace {

namespace fs = std::filesystem;
using test::ServerKey;

// A release server that offers one signed manifest and one archive under
// "/download/" and counts the archive downloads.
class LauncherServer {
public:
    LauncherServer() {
        server_.get("/download/launcher.signed", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.set_content(signed_, "application/octet-stream");
        });
        server_.get("/download/talvenor-launcher-linux.zip",
                    [this](const httplib::Request&, httplib::Response& response) {
                        // The hook is copied under the lock but called without it. A hook may
                        // therefore block for as long as it likes while the manifest is still
                        // served and the test can still read the counter.
                        std::function<void()> hook;
                        {
                            std::lock_guard lock(mutex_);
                            // Counted before the hook and whatever the status, so a download that
                            // is still waiting or ends in a 404 counts too.
                            ++archive_requests_;
                            hook = on_archive_;
                        }
                        if (hook) hook();
                        // Status and body are read after the hook has returned, so a hook may
                        // change the offer that this very request receives.
                        std::lock_guard lock(mutex_);
                        response.status = archive_status_;
                        response.set_content(archive_, "application/zip");
                    });
        server_.start();
    }

    void offer(std::string signed_manifest, std::string archive) {
        std::lock_guard lock(mutex_);
        signed_ = std::move(signed_manifest);
        archive_ = std::move(archive);
    }
    void offer(const ServerKey& key, std::string_view version, std::string archive) {
        // Signing has to come first: it takes the digest of the archive, which the next line moves
        // away.
        std::string signed_manifest = test::signed_for(key, version, archive);
        offer(std::move(signed_manifest), std::move(archive));
    }
    void on_archive(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        on_archive_ = std::move(hook);
    }
    void archive_status(int status) {
        std::lock_guard lock(mutex_);
        archive_status_ = status;
    }
    int archive_requests() {
        std::lock_guard lock(mutex_);
        return archive_requests_;
    }

    Feed feed(const ServerKey& key) {
        // The base address's path is replaced by "/download/...".
        auto feed = Feed::create(server_.url() + "/updates", key.hex());
        if (!feed) throw std::runtime_error(feed.error().text());
        return std::move(*feed);
    }

private:
    test::HttpServer server_;
    std::mutex mutex_;
    std::string signed_;
    std::string archive_;
    int archive_status_ = 200;
    int archive_requests_ = 0;
    std::function<void()> on_archive_;
};

// An empty string stands for everything cached() does not accept: a missing file, a damaged one or
// a link.
std::string staged_version(const fs::path& dir, const ServerKey& key) {
    auto staged = cached(dir, key.key());
    return staged ? staged->manifest.version : "";
}

bool has_temporary_entries(const fs::path& dir) {
    // With the error code a missing directory gives an empty range instead of an exception, so the
    // answer is then false.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().filename().string().starts_with(".tmp")) return true;
    return false;
}

// The server offers 0.2.0 in every case, and only the staged file and the download flag vary. A
// staged version at least as new as the offer is ready without a download; otherwise a check
// reports the offer as not ready and leaves the staged file alone, and an update fetches it once.
TEST(LauncherUpdate, FollowsTheStateTable) {
    ServerKey key;
    const std::string offered_archive = test::launcher_zip("offered launcher");
    const std::string other_archive = test::launcher_zip("staged launcher");
    struct Case {
        const char* name;
        std::optional<std::string> staged; // a version, "damaged", "link" (to a newer one elsewhere), or none
        bool download;
        std::string version;
        bool ready;
        int downloads;
        std::string staged_after; // "" for no usable staged file
    };
    const Case cases[] = {
        {"nothing staged, check", std::nullopt, false, "0.2.0", false, 0, ""},
        {"nothing staged, update", std::nullopt, true, "0.2.0", true, 1, "0.2.0"},
        {"older staged, check", "0.1.5", false, "0.2.0", false, 0, "0.1.5"},
        {"older staged, update", "0.1.5", true, "0.2.0", true, 1, "0.2.0"},
        {"same staged, check", "0.2.0", false, "0.2.0", true, 0, "0.2.0"},
        {"same staged, update", "0.2.0.0", true, "0.2.0.0", true, 0, "0.2.0.0"},
        {"newer staged, check", "0.3.0", false, "0.3.0", true, 0, "0.3.0"},
        {"newer staged, update", "0.3.0", true, "0.3.0", true, 0, "0.3.0"},
        {"damaged header, check", "damaged", false, "0.2.0", false, 0, ""},
        {"damaged header, update", "damaged", true, "0.2.0", true, 1, "0.2.0"},
        {"a link, check", "link", false, "0.2.0", false, 0, ""},
        {"a link, update", "link", true, "0.2.0", true, 1, "0.2.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherServer server;
        server.offer(key, "0.2.0", offered_archive);
        test::TempDir data;
        fs::path dir = data / "launcher";
        const std::string elsewhere = test::bundle_for(key, "0.3.0", other_archive);
        // The link points to a valid, newer bundle. If it were followed, the status would say
        // 0.3.0 and ready, so the expected 0.2.0 proves that it is not. An empty optional compares
        // unequal to the text, so this test is also fine when nothing is staged.
        if (c.staged == "link") {
            fs::create_directory(dir);
            test::write_file(data / "elsewhere.bundle", elsewhere);
            fs::create_symlink(data / "elsewhere.bundle", dir / "launcher.bundle");
        } else if (c.staged) {
            fs::create_directory(dir);
            std::string bundle = test::bundle_for(key, *c.staged == "damaged" ? "0.3.0" : *c.staged, other_archive);
            // Overwrites the four length bytes with 65537, one more than the largest signed
            // manifest allowed. The rest is still a valid 0.3.0 bundle, so only the header can
            // cause the refusal.
            if (*c.staged == "damaged") bundle.replace(0, 4, test::big_endian(65537));
            test::write_file(dir / "launcher.bundle", bundle);
        }
        Feed feed = server.feed(key);

        auto status = launcher_update(feed, dir, c.download);
        EXPECT_TRUE(status) << status.error().text();
        // Skips just this case, so the remaining rows still run and no value is read from a failed
        // result.
        if (!status) continue;
        EXPECT_EQ(status->version, c.version);
        EXPECT_EQ(status->ready, c.ready);
        EXPECT_EQ(server.archive_requests(), c.downloads);
        EXPECT_EQ(staged_version(dir, key), c.staged_after);
        // The version alone would not show which archive was staged; the bytes tell the offered
        // one from the one put there before.
        if (c.downloads == 1) {
            EXPECT_EQ(cached(dir, key.key())->archive, offered_archive);
        }
        // The lock file stays behind after a mere check as well as after an update.
        EXPECT_TRUE(fs::exists(dir / "update.lock"));
        EXPECT_FALSE(has_temporary_entries(dir));
        // An update has to replace the link itself and not write through it, so the file it points
        // to keeps its bytes.
        if (c.staged == "link") {
            EXPECT_EQ(test::read_file(data / "elsewhere.bundle"), elsewhere);
        }
    }
}

// A launcher killed while it staged leaves an unlocked scratch directory or
// a temporary file; the next operation that takes the lock removes them.
TEST(LauncherUpdate, RemovesWhatAKilledUpdateLeft) {
    ServerKey key;
    LauncherServer server;
    server.offer(key, "0.2.0", test::launcher_zip("x"));
    test::TempDir data;
    fs::path dir = data / "launcher";
    // Both names have the form the cleanup looks for, ".tmp" and six more characters. write_file()
    // also creates the launcher directory here.
    test::write_file(dir / ".tmpAb12Cd", "part of a bundle");
    test::write_file(dir / ".tmpDead00/talvenor-launcher", "part of an executable");
    Feed feed = server.feed(key);
    // A check without a download is enough to trigger the cleanup.
    auto status = launcher_update(feed, dir, false);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_FALSE(has_temporary_entries(dir));
}

TEST(LauncherUpdate, NothingNewerTouchesNothing) {
    ServerKey key;
    for (const char* version : {"0.1.2", "0.1.2.0", "0.1.1", "0.0.9.9"}) {
        SCOPED_TRACE(version);
        LauncherServer server;
        server.offer(key, version, test::launcher_zip("x"));
        test::TempDir data;
        Feed feed = server.feed(key);
        auto status = launcher_update(feed, data / "launcher", true);
        EXPECT_TRUE(status) << status.error().text();
        if (!status) continue;
        // The status names the running version and not the offered one. Even with the download
        // flag set, the launcher directory is not created.
        EXPECT_EQ(status->version, "0.1.2");
        EXPECT_FALSE(status->ready);
        EXPECT_FALSE(fs::exists(data / "launcher"));
        EXPECT_EQ(server.archive_requests(), 0);
    }
}

TEST(LauncherUpdate, HoldsTheManifestToItsSizeLimits) {
    ServerKey key;
    std::string archive = test::launcher_zip("x");
    // Makes a validly signed manifest of exactly the given size. The signature takes 64 bytes, so
    // a total of 65536 leaves 65472 for the JSON, and the spaces that fill it up are whitespace
    // the parser accepts.
    auto padded = [&](std::size_t total) {
        std::string json = test::manifest_json("0.2.0", digest(archive));
        json.resize(total - 64, ' ');
        return key.sign(json);
    };
    struct Case {
        const char* name;
        std::string signed_manifest;
        std::string error; // empty: accepted
    };
    // At 65537 bytes the message differs from the one verified() gives for that size, so the
    // download limit acts first. The 64 bytes of the last row pass that limit but hold a signature
    // with no manifest behind it.
    const Case cases[] = {
        {"65536 bytes", padded(65536), ""},
        {"65537 bytes", padded(65537), "Слишком большой файл обновления"},
        {"64 bytes", std::string(64, 's'), "Неверный размер подписи"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherServer server;
        server.offer(c.signed_manifest, archive);
        test::TempDir data;
        Feed feed = server.feed(key);
        auto status = launcher_update(feed, data / "launcher", false);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << status.error().text();
            if (status) {
                EXPECT_EQ(status->version, "0.2.0");
            }
        } else {
            EXPECT_FALSE(status);
            if (!status) {
                EXPECT_EQ(status.error().text(), c.error);
            }
        }
    }
}

// Each row offers 0.2.0 over a staged 0.1.5, so the update has to request the archive and fails
// from there on. The staged bundle must then be the same byte for byte, with no temporary entry
// beside it.
TEST(LauncherUpdate, FailuresKeepTheStagedFile) {
    ServerKey key;
    std::string good = test::launcher_zip("offered");
    // The mode 0120777 marks a symbolic link, whose target is the entry's content. Its row signs
    // the digest of this very archive, so the checksum matches and the refusal comes from looking
    // inside.
    std::string link = test::make_zip({{"talvenor-launcher", "/bin/sh", ZIP_CM_STORE, 0120777}});
    std::string upper = digest(good);
    // The cast to unsigned char matters because std::toupper() is undefined for negative values.
    // Digits stay as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string signed_manifest;
        std::string archive;
        int status;
        std::string error; // the start of the error text
    };
    // verified() accepts an uppercase digest, but the comparison with the archive is exact, so the
    // first row fails although the archive is the right one.
    const Case cases[] = {
        {"uppercase digest", key.sign(test::manifest_json("0.2.0", upper)), good, 200,
         "Не совпала контрольная сумма лаунчера"},
        {"other archive", test::signed_for(key, "0.2.0", good), test::launcher_zip("other"), 200,
         "Не совпала контрольная сумма лаунчера"},
        {"symbolic link", test::signed_for(key, "0.2.0", link), link, 200, "Повреждён архив лаунчера"},
        {"missing archive", test::signed_for(key, "0.2.0", good), good, 404, "HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherServer server;
        server.offer(c.signed_manifest, c.archive);
        server.archive_status(c.status);
        test::TempDir data;
        fs::path dir = data / "launcher";
        fs::create_directory(dir);
        std::string before = test::bundle_for(key, "0.1.5", test::launcher_zip("older"));
        test::write_file(dir / "launcher.bundle", before);
        Feed feed = server.feed(key);

        auto status = launcher_update(feed, dir, true);
        EXPECT_FALSE(status);
        if (!status) {
            EXPECT_TRUE(status.error().text().starts_with(c.error)) << status.error().text();
        }
        EXPECT_EQ(test::read_file(dir / "launcher.bundle"), before);
        EXPECT_FALSE(has_temporary_entries(dir));
    }
}

// The first update is held inside its archive request, so it still has the launcher lock when the
// second one starts. The second has to return an error instead of waiting: the first is released
// only after it, so waiting would hang the test.
TEST(LauncherUpdate, ASecondUpdateDuringADownloadFailsAtOnce) {
    ServerKey key;
    LauncherServer server;
    server.offer(key, "0.2.0", test::launcher_zip("offered"));
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied, which std::function requires of the lambda that captures it;
    // a plain future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    server.on_archive([&entered, released] {
        // A promise can be set only once, so this hook allows for a single archive request, the
        // number checked at the end.
        entered.set_value();
        released.wait();
    });
    test::TempDir data;
    fs::path dir = data / "launcher";

    // Holds an error until the thread assigns the real result. The test reads it only after
    // join(), so the two threads never touch it at the same time.
    Result<LauncherStatus> first = Error("not run");
    std::thread downloading([&] {
        Feed feed = server.feed(key);
        first = launcher_update(feed, dir, true);
    });
    // Returns once the archive handler has been entered, which puts the first update in the middle
    // of its download.
    entered.get_future().wait();

    Feed second_feed = server.feed(key);
    auto second = launcher_update(second_feed, dir, true);
    // Release first, then join, since the thread cannot end while the hook waits. Both come before
    // the ASSERT lines, because a fatal failure returns from the test and destroying a joinable
    // thread would terminate the program.
    release.set_value();
    downloading.join();

    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "Лаунчер уже занят");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->ready);
    EXPECT_EQ(server.archive_requests(), 1);
    EXPECT_EQ(staged_version(dir, key), "0.2.0");
}

} // namespace
} // namespace talvenor::self_update
