/*
 * Exercises publish::check_server, which compares a server directory with the signed catalogues in
 * it. A test writes a small game, publishes it with make_release, sometimes damages or changes the
 * result, and then reads the report. Two outcomes are kept apart: an error result when the
 * directory holds no catalogue, and a report whose problems list the damage found. Directories are
 * temporary and belong to one test or case.
 */
#include <gtest/gtest.h>

#include "publish/game.h"
#include "publish_lib/check.h"
#include "publish_lib/layout.h"
#include "support/fixtures.h"
#include "support/publishing.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;

// Path of the first object of the executable. write_game makes that file 70000 bytes long, so
// there is an object to take; asset throws if the release lacks the file.
fs::path object(const fs::path& server, const Release& release) {
    return publish::object_path(server, asset(release, "talvenor.x86_64").objects.front().hash);
}

TEST(Check, APublishedServerPasses) {
    TempDir game, server;
    write_game(game.path(), 3);
    auto key = test_key();
    auto published = make_release(game.path(), server.path(), info("1.0.0"), key);
    make_release(game.path(), server.path(), info("1.0.0", "beta"), key);
    auto report = publish::check_server(server.path(), key.public_key());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->passed()) << report->problems.front();
    // One catalogue per channel, stable and beta. Files are counted per catalogue, so the game's 4
    // files give 8 even though both name the same objects.
    EXPECT_EQ(report->catalogues, 2u);
    EXPECT_EQ(report->files, 2 * published.release.files.size());
    EXPECT_TRUE(report->unreferenced.empty());
}

TEST(Check, FindsEveryKindOfDamage) {
    struct Case {
        const char* name;
        void (*damage)(const fs::path& server, const Release& release);
        const char* problem;
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    const Case cases[] = {
        {"missing object", [](const fs::path& s, const Release& r) { fs::remove(object(s, r)); },
         "talvenor.x86_64: object"},
        {"truncated object",
         [](const fs::path& s, const Release& r) { fs::resize_file(object(s, r), fs::file_size(object(s, r)) - 1); },
         "the catalogue says"},
        {"changed byte",
         [](const fs::path& s, const Release& r) {
             std::string bytes = read_file(object(s, r));
             // Flipping one bit keeps the size right, so only hashing the content can reveal this
             // damage.
             bytes[bytes.size() / 2] ^= 1;
             write_file(object(s, r), bytes);
         },
         "do not match its name"},
        {"changed catalogue",
         [](const fs::path& s, const Release&) {
             std::string bytes = read_file(s / "stable-linux.signed");
             // The signature is the first 64 bytes, so the last byte belongs to the signed text.
             bytes.back() = ' ';
             write_file(s / "stable-linux.signed", bytes);
         },
         "stable-linux.signed: signature does not verify"},
        {"catalogue under a wrong name",
         [](const fs::path& s, const Release&) { fs::rename(s / "stable-linux.signed", s / "beta-linux.signed"); },
         "beta-linux.signed: Не тот канал или платформа"},
    };
    for (const auto& c : cases) {
        TempDir game, server;
        write_game(game.path(), 2);
        auto key = test_key();
        auto published = make_release(game.path(), server.path(), info("1.0.0"), key);
        c.damage(server.path(), published.release);
        auto report = publish::check_server(server.path(), key.public_key());
        EXPECT_TRUE(report) << c.name << ": " << report.error().text();
        // EXPECT does not leave the test, so a failed case has to skip the lines that would read a
        // missing report or an empty problem list. The remaining cases still run.
        if (!report) continue;
        EXPECT_FALSE(report->passed()) << c.name;
        if (report->passed()) continue;
        EXPECT_NE(report->problems.front().find(c.problem), std::string::npos)
            << c.name << ": " << report->problems.front();
    }
}

// Two channels with one release share every object: each is counted and
// each problem told once.
TEST(Check, CountsAndReportsObjectsSharedByCataloguesOnce) {
    TempDir game, server;
    write_game(game.path(), 2);
    auto key = test_key();
    auto published = make_release(game.path(), server.path(), info("1.0.0"), key);
    make_release(game.path(), server.path(), info("1.0.0", "beta"), key);
    std::set<std::string> names = object_names(server.path());
    std::uint64_t on_disk = 0;
    // Adds up the sizes on disk, where a shared object exists once. The report's byte count must
    // match this sum and not double it.
    for (const auto& name : names) on_disk += fs::file_size(server / "objects" / name);

    auto report = publish::check_server(server.path(), key.public_key());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->files, 2 * published.release.files.size());
    EXPECT_EQ(report->objects, names.size());
    EXPECT_EQ(report->bytes, on_disk);

    // Both catalogues name this object, yet one problem is expected, told under the beta
    // catalogue.
    fs::remove(object(server.path(), published.release));
    report = publish::check_server(server.path(), key.public_key());
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->problems.size(), 1u) << report->problems.back();
    EXPECT_NE(report->problems.front().find("beta-linux.signed: talvenor.x86_64: object"), std::string::npos)
        << report->problems.front();
}

TEST(Check, CountsObjectsNoCatalogueNames) {
    TempDir game, server;
    write_game(game.path(), 2);
    auto key = test_key();
    make_release(game.path(), server.path(), info("1.0.0"), key);
    // New content gives the file a new object. The second stable release replaces the catalogue,
    // so the old object stays on disk with nothing naming it. That is counted as unreferenced but
    // is no problem, and the check still passes.
    write_file(game / "data/file1.pak", seeded_text(4000, 77));
    auto second = make_release(game.path(), server.path(), info("1.0.1"), key);
    auto report = publish::check_server(server.path(), key.public_key());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_TRUE(report->passed());
    EXPECT_EQ(report->unreferenced.size(), 1u);
}

TEST(Check, ADirectoryWithoutCataloguesIsAnError) {
    TempDir server;
    auto report = publish::check_server(server.path(), test_key().public_key());
    ASSERT_FALSE(report);
    EXPECT_NE(report.error().text().find("no catalogue"), std::string::npos);
}

} // namespace
} // namespace talvenor::test
