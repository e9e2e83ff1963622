#pragma once
// The temporary directory of a launcher operation: ".tmp" + 6 random ASCII
// letters and digits in the launcher update directory, removed with its
// contents when the handle dies, on every path.
//
// A hand-off keeps its directory for as long as the child launcher runs,
// without the update directory's lock, so each directory carries a lock of
// its own: an exclusive flock on the directory, held by the handle. A
// directory whose lock nobody holds was left by a launcher that died.

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace talvenor::self_update {

class [[nodiscard]] ScratchDir {
public:
    static Result<ScratchDir> create(const std::filesystem::path& parent);

    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})), held_(std::move(other.held_)) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }

private:
    ScratchDir(std::filesystem::path path, Fd held) : path_(std::move(path)), held_(std::move(held)) {}
    std::filesystem::path path_;
    Fd held_; // the directory itself, locked until it has been removed
};

// Removes what killed launchers left in the launcher update directory `dir`:
// the temporary files of interrupted saves and every temporary directory
// whose lock nobody holds. Call it with the update directory's lock held,
// which every writer of a file there holds.
Result<void> remove_stale(const std::filesystem::path& dir);

} // namespace talvenor::self_update
