/*
 * Checks which leftovers are cleared from a channel directory and from the data directory. Each
 * test fills a temporary directory with entries, runs the clean-up once and compares what still
 * exists with the table. For a channel the decision depends on the entry's name, its kind and the
 * versions in the state; for the data directory it depends on name, kind and age.
 */
#include "lib/channel/tidy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything a channel directory can hold after killed operations, beside
// what its state names: 1.1.0-repair-Ab12cd current, 1.0.0 previous (its
// folder gone, its record kept), 1.1.0 newest.
TEST(TidyChannel, RemovesLeftoversAndNothingTheStateNames) {
    enum Kind { file, folder, link };
    struct Case {
        const char* name;
        Kind kind;
        bool kept;
    };
    // A temporary file needs exactly six characters after .tmp and must be a regular file. A
    // version's record goes when neither a folder nor the state backs it: 0.9.0.json goes,
    // 1.0.0.json stays as the previous version. A staging folder goes only if its version is below
    // newest, 1.1.0: 1.0.5 goes, 1.1.0 and 1.3.0 stay. Names that do not parse, such as
    // .beta.partial, are left alone.
    const Case cases[] = {
        {"state.json", file, true},
        {"update.lock", file, true},
        {"staging.sha256", file, true},
        {"1.1.0-repair-Ab12cd", folder, true},
        {"1.1.0-repair-Ab12cd.json", file, true},
        {"1.0.0.json", file, true},
        {".tmpAb12Cd", file, false},
        {".tmp000000", file, false},
        {".tmpAb12C", file, true},
        {".tmpDir001", folder, true},
        {".tmpLnk000", link, true},
        {"0.9.0-repair-Zz99zz.json", file, false},
        {"0.9.0.json", file, false},
        {"1.2.0-repair-Qq11qq", folder, true},
        {"1.2.0-repair-Qq11qq.json", file, true},
        {"notes.json", file, true},
        {"repair-Xy34Zw", folder, false},
        {"repair-Xy34", folder, true},
        {".1.0.5.partial", folder, false},
        {".1.0.9.partial", link, false},
        {".1.1.0.partial", folder, true},
        {".1.3.0.partial", folder, true},
        {".beta.partial", folder, true},
        {"saves", folder, true},
    };
    test::TempDir temp;
    fs::path channel = temp / "stable";
    fs::path outside = temp / "outside";
    test::write_file(outside / "keep", "outside");
    for (const Case& c : cases) {
        fs::path path = channel / c.name;
        if (c.kind == file) test::write_file(path, "x");
        if (c.kind == folder) test::write_file(path / "inner/file", "x");
        if (c.kind == link) fs::create_directory_symlink(outside, path);
    }
    // A staging folder holds links of its own; removing it must not follow them.
    fs::create_directory_symlink(outside, channel / ".1.0.5.partial/inner/escape");

    State state{"1.1.0-repair-Ab12cd", "1.0.0", "1.1.0"};
    auto tidied = tidy_channel(channel, state);
    ASSERT_TRUE(tidied) << tidied.error().text();

    // symlink_status looks at the entry itself, so a link counts as present or removed whatever
    // its target is.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(channel / c.name)), c.kept) << c.name;
    // Two links lead to this folder from entries that are removed, one directly and one from
    // inside a staging folder; only the links may go.
    EXPECT_EQ(test::read_file(outside / "keep"), "outside");
}

TEST(TidyChannel, WithoutNewestEveryStagingFolderStays) {
    test::TempDir channel;
    test::write_file(channel / ".0.0.1.partial/file", "x");
    test::write_file(channel / ".tmpAb12Cd", "x");
    // An empty state gives no version to compare with, so even 0.0.1 cannot be called outdated.
    // Temporary files do not depend on the state and still go.
    ASSERT_TRUE(tidy_channel(channel.path(), State{}));
    EXPECT_TRUE(fs::exists(channel / ".0.0.1.partial/file"));
    EXPECT_FALSE(fs::exists(channel / ".tmpAb12Cd"));
}

// The usage file's writer holds no lock, so only its old temporary files go.
TEST(TidyDataDir, RemovesOnlyOldTemporaryFiles) {
    struct Case {
        const char* name;
        std::chrono::minutes age;
        bool kept;
    };
    // The ages sit one minute on either side of the limit. The rows an hour past it are kept for
    // their names: usage.json has no prefix, and .tmpOld has only three characters after it.
    const Case cases[] = {
        {".tmpOld001", STALE_AFTER + 1min, false}, {".tmpNew001", STALE_AFTER - 1min, true}, {".tmpFresh1", 0min, true},
        {"usage.json", STALE_AFTER + 60min, true}, {".tmpOld", STALE_AFTER + 60min, true},
    };
    test::TempDir data;
    // The same instant sets the file times and is passed to tidy_data_dir, so the ages are exact
    // however long the test runs.
    auto now = std::chrono::system_clock::now();
    for (const Case& c : cases) {
        test::write_file(data / c.name, "{}");
        fs::last_write_time(data / c.name, fs::file_time_type::clock::from_sys(now - c.age));
    }
    fs::create_directories(data / ".tmpOldDir/inner");
    ASSERT_TRUE(tidy_data_dir(data.path(), now));
    for (const Case& c : cases) EXPECT_EQ(fs::exists(data / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(data / ".tmpOldDir/inner"));
}

} // namespace
} // namespace talvenor
