#include "self_update/handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/spawn.h"
#include "build_config.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"
#include "lib/channel/state.h"
#include "self_update/archive.h"
#include "self_update/scratch.h"
#include "self_update/stage.h"

namespace talvenor::self_update {

namespace fs = std::filesystem;

namespace {

// A link is not followed: only a file of the update directory's own counts.
bool is_staged_file(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_update_directory(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the child was started and ended with exit status 0.
bool run_child(const fs::path& executable, const fs::path& working_dir) {
    auto child = spawn(Command{executable, working_dir, {{CHILD_MARKER, "1"}}});
    if (!child) return false;
    auto status = child->wait();
    return status && status->succeeded();
}

// After a quick failure: the staged file goes, unless another launcher holds
// the directory or has staged a different version meanwhile.
Result<void> discard(const fs::path& updates, const Feed::Key& key, const std::string& version) {
    auto held = lock(updates);
    if (!held) return {};
    (void)remove_stale(updates);
    auto staged = cached(updates, key);
    if (!staged || staged->manifest.version != version) return {};
    fs::path bundle = updates / BUNDLE;
    if (::unlink(bundle.c_str()) != 0 && errno != ENOENT) return Error::from_errno(bundle.string(), errno);
    return {};
}

} // namespace

Result<bool> handoff(const Feed& feed, const fs::path& updates, const fs::path& launcher_dir, const Clock& clock) {
    if (is_child()) return false;
    // Every start clears what killed launchers left, a half-written download
    // included, even when nothing is staged; the directory is never created
    // for that.
    if (is_update_directory(updates))
        if (auto held = lock(updates)) (void)remove_stale(updates);
    if (!is_staged_file(updates / BUNDLE)) return false;
    Staged staged = TRY(cached(updates, feed.key()));
    if (!(TRY(number(staged.manifest.version)) > TRY(number(build::LAUNCHER_VERSION)))) return false;

    ScratchDir temp = TRY(ScratchDir::create(updates));
    TRY(unpack(staged.archive, temp.path()));
    // The archive is no longer needed while the child runs, possibly for hours.
    std::string().swap(staged.archive);

    auto started = clock();
    bool succeeded = run_child(temp.path() / EXECUTABLE, launcher_dir);
    if (succeeded || clock() - started >= QUICK_FAILURE) return true;

    TRY(discard(updates, feed.key(), staged.manifest.version));
    return false;
}

} // namespace talvenor::self_update
