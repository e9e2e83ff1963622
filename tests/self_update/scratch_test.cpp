/*
 * Checks that remove_stale() deletes what dead launchers left in the updates directory and keeps
 * what is in use or not theirs. A real child process is killed in its scratch directory, while
 * this process holds a second one open. Files, a link and an oddly named entry around them mark
 * the limits of the cleanup.
 */
#include "self_update/scratch.h"

#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "support/fixtures.h"

namespace talvenor::self_update {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> temporary_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path().filename());
    return out;
}

// A launcher killed while it unpacked into its scratch directory.
fs::path left_by_a_killed_launcher(const fs::path& updates) {
    // Lists the temporary entries before the child runs, so the one that is new afterwards must be
    // the child's. An empty path is returned after a recorded failure.
    auto before = temporary_names(updates);
    auto child = spawn({.executable = TALVENOR_SELF_UPDATE_CHILD,
                        .working_dir = updates,
                        .environment = {{"TALVENOR_CHILD_TASK", "killed_in_scratch"}, {"TALVENOR_DIR", updates}}});
    if (!child) {
        ADD_FAILURE() << child.error().text();
        return {};
    }
    auto status = child->wait();
    // SIGKILL lets no destructor run, which is why the scratch directory is still there.
    EXPECT_TRUE(status && status->signal() == SIGKILL);
    for (const std::string& name : temporary_names(updates))
        if (std::find(before.begin(), before.end(), name) == before.end()) return updates / name;
    ADD_FAILURE() << "the killed launcher left nothing";
    return {};
}

TEST(RemoveStale, TakesWhatDeadLaunchersLeftAndNothingInUse) {
    test::TempDir data;
    fs::path updates = data / "launcher";
    fs::create_directories(updates);
    test::write_file(data / "outside/keep", "outside");
    test::write_file(updates / "launcher.bundle", "staged");
    // Six characters after ".tmp" mark a removable name. ".tmpShort" has five and stays;
    // ".tmpLink00" has six but is a link, so neither it nor its target may go.
    test::write_file(updates / ".tmpAb12Cd", "an interrupted save of the bundle");
    test::write_file(updates / ".tmpShort", "not a name the launcher makes");
    fs::create_directory_symlink(data / "outside", updates / ".tmpLink00");
    fs::path killed = left_by_a_killed_launcher(updates);
    ASSERT_TRUE(fs::exists(killed / "talvenor-launcher"));
    // Created after the child's directory was identified, and kept alive through remove_stale(),
    // since it is the live owner that protects the directory.
    auto running = ScratchDir::create(updates);
    ASSERT_TRUE(running);
    test::write_file(running->path() / "talvenor-launcher", "a child runs this");

    ASSERT_TRUE(remove_stale(updates));

    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(updates / ".tmpAb12Cd"));
    EXPECT_TRUE(fs::exists(running->path() / "talvenor-launcher"));
    EXPECT_TRUE(fs::exists(updates / "launcher.bundle"));
    EXPECT_TRUE(fs::exists(updates / ".tmpShort"));
    EXPECT_TRUE(fs::is_symlink(updates / ".tmpLink00"));
    EXPECT_EQ(test::read_file(data / "outside/keep"), "outside");
}

} // namespace
} // namespace talvenor::self_update
