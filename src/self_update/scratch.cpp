#include "self_update/scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/beneath.h"
#include "base/files.h"
#include "lib/channel/tidy.h"

namespace talvenor::self_update {

namespace fs = std::filesystem;

namespace {

// Locks the directory just made at `path`; none when a clean-up removed it
// first. Between the mkdir and the lock a clean-up may find it unlocked and
// take it, so after the lock the name must still lead to this directory.
Result<std::optional<Fd>> claim(const fs::path& path) {
    auto opened = open_child_directory(AT_FDCWD, path.c_str());
    if (!opened) {
        if (opened.error().code() == ENOENT) return std::optional<Fd>();
        return Error::from_errno(path.string(), opened.error().code());
    }
    Fd held = std::move(*opened);
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
        // A clean-up holds it and is removing it.
        if (errno == EWOULDBLOCK) return std::optional<Fd>();
        // A file system without flock: no clean-up can lock it either, so
        // it is left alone all the same.
    }
    struct stat mine {
    }, named{};
    if (::fstat(held.get(), &mine) != 0) return Error::from_errno(path.string(), errno);
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return std::optional<Fd>();
        return Error::from_errno(path.string(), errno);
    }
    if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return std::optional<Fd>();
    return std::optional<Fd>(std::move(held));
}

} // namespace

Result<ScratchDir> ScratchDir::create(const fs::path& parent) {
    std::optional<Fd> held;
    fs::path path = TRY(make_fresh(parent, ".tmp", [&](const fs::path& name) -> Result<bool> {
        // mkdir fails on an existing name, so a directory is never shared.
        if (::mkdir(name.c_str(), 0700) != 0) {
            if (errno == EEXIST) return false;
            return Error::from_errno(name.string(), errno);
        }
        // A clean-up that took the new directory first makes it another try.
        held = TRY(claim(name));
        return held.has_value();
    }));
    return ScratchDir(std::move(path), std::move(*held));
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    if (auto parent = open_directory(path_.parent_path()))
        (void)remove_beneath(parent->get(), path_.filename().c_str());
}

Result<void> remove_stale(const fs::path& dir) {
    Fd root = TRY(open_directory(dir));
    Result<void> result = remove_temporary_files(root.get());
    for (const DirEntry& entry : TRY(naming(list_entries(root.get()), dir))) {
        if (!is_temporary_name(entry.name) || !S_ISDIR(entry.info.st_mode)) continue;
        auto held = open_child_directory(root.get(), entry.name.c_str());
        // Unlocked only when its launcher is gone; the lock is kept until the
        // directory is removed, so that no new claim can pass in between.
        if (!held || ::flock(held->get(), LOCK_EX | LOCK_NB) != 0) continue;
        auto removed = remove_beneath(root.get(), entry.name.c_str());
        if (result && !removed) result = std::move(removed);
    }
    return result;
}

} // namespace talvenor::self_update
