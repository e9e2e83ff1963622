/*
 * Opens paths below a directory descriptor in a tree full of links, folders and a fifo, and checks
 * what each of the two Stray modes makes of them. With Stray::refuse every such entry must fail
 * with its expected code. With Stray::remove the entry must give way to a fresh regular file, and
 * the one file outside the root must keep its content. SetUp builds the tree anew for each test,
 * so what staging replaces never reaches the other test.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// A root with one good file and every kind of entry that must not be taken
// for a game file, each pointing outside the root where it can.
class BeneathTest : public ::testing::Test {
protected:
    // Members are initialised in the order declared, so temp must stay above the two paths made
    // from it.
    test::TempDir temp;
    fs::path root = temp / "root";
    fs::path outside = temp / "outside";
    Fd root_fd;

    void SetUp() override {
        test::write_file(root / "good", "good");
        test::write_file(outside / "secret", "secret");
        fs::create_symlink(outside / "secret", root / "file_link");
        // This entry looks like any regular file, links not followed; only its link count of 2
        // shows that its content is shared with outside.
        fs::create_hard_link(outside / "secret", root / "hard_link");
        fs::create_directories(root / "data");
        fs::create_directory_symlink(outside, root / "data" / "dir_link");
        fs::create_directories(root / "folder");
        // Opening a fifo for reading normally waits for a writer, and none ever comes here, so an
        // open that waits would hang the test.
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
        root_fd = *open_directory(root);
    }
};

// Each refusal carries a code of its own, which the callers above word.
TEST_F(BeneathTest, ReadingRefusesAnythingButARegularFileBelowTheRoot) {
    struct Case {
        const char* path;
        int code;
    };
    // A link as the last part of the path counts as not a regular file, while a link in the middle
    // fails as ENOTDIR. The ".." path is EINVAL although its target exists.
    const Case cases[] = {
        {"file_link", NOT_A_REGULAR_FILE}, {"data/dir_link/secret", ENOTDIR}, {"folder", NOT_A_REGULAR_FILE},
        {"fifo", NOT_A_REGULAR_FILE},      {"../outside/secret", EINVAL},     {"missing", ENOENT},
    };
    for (const Case& c : cases) {
        auto opened = open_file_beneath(root_fd.get(), c.path, O_RDONLY, Stray::refuse);
        EXPECT_FALSE(opened) << c.path;
        // Only a failed result has an error to look at.
        if (opened) continue;
        EXPECT_EQ(opened.error().kind(), Error::Kind::system) << c.path;
        EXPECT_EQ(opened.error().code(), c.code) << c.path << ": " << opened.error().text();
    }
    // Shows that the refusals above don't come from a root descriptor that opens nothing.
    EXPECT_TRUE(open_file_beneath(root_fd.get(), "good", O_RDONLY, Stray::refuse));
}

TEST_F(BeneathTest, StagingReplacesStrayEntriesAndNeverWritesOutside) {
    for (const char* path : {"file_link", "hard_link", "data/dir_link/secret", "folder", "fifo", "good"}) {
        auto opened = open_file_beneath(root_fd.get(), path, O_RDWR | O_CREAT, Stray::remove);
        EXPECT_TRUE(opened) << path << ": " << opened.error().text();
        if (!opened) continue;
        // Were the hard link kept, this truncation and write would reach outside/secret through
        // the shared inode.
        EXPECT_EQ(::ftruncate(opened->get(), 0), 0) << path;
        EXPECT_EQ(::write(opened->get(), "new", 3), 3) << path;
        // symlink_status doesn't follow links, so a surviving link to a regular file fails here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / path))) << path;
        EXPECT_EQ(fs::hard_link_count(root / path), 1u) << path;
    }
    EXPECT_EQ(test::read_file(outside / "secret"), "secret");
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "secret");
    // The link on the way to "secret" must have become a real directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "data" / "dir_link")));
}

} // namespace
} // namespace talvenor
