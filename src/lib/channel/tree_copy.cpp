/*
 * Copies one entry, with everything below it, from one open directory to another, flushing files
 * and directories, and adds up the bytes such a copy will take. The recursion goes by descriptors
 * and single names, so links are recreated and not followed; sockets, pipes and devices are
 * skipped. Hooks hear of every block written and every file finished. An error from a hook or a
 * call ends the copy and leaves the partial result in place, which a repeated copy removes first.
 */
#include "lib/channel/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/beneath.h"
#include "base/fd.h"
#include "lib/channel/tidy.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t BLOCK = std::size_t{1} << 20;

Result<struct stat> stat_entry(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Error::from_errno(errno, name);
    return info;
}

Result<void> copy_file(int from, const char* name, int to, mode_t mode, const CopyHooks& hooks) {
    int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Error::from_errno(errno, name);
    Fd source(in);
    ::posix_fadvise(source.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // O_EXCL can be demanded because `copy_below` has just removed any entry of this name. Until
    // the final mode is set, only the owner can open the file.
    int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return Error::from_errno(errno, name);
    Fd target(out);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[BLOCK]);
    // The offset grows by what was really read, so a short read only makes a smaller step; a size
    // of 0 is the end of the file.
    for (std::uint64_t offset = 0;;) {
        std::size_t size = TRY(naming(read_some(source.get(), std::span(buffer.get(), BLOCK)), name));
        if (size == 0) break;
        TRY(naming(pwrite_full(target.get(), std::span<const std::uint8_t>(buffer.get(), size), offset), name));
        offset += size;
        if (hooks.copied) TRY(hooks.copied(size));
    }
    // The mode is set after the writes, so that the umask cannot take the
    // executable bit from the game's binary.
    if (::fchmod(target.get(), mode & 07777) != 0) return Error::from_errno(errno, name);
    // Flushed before closing, so that success means the data has reached the disk. The explicit
    // close lets its error be returned too, which a destructor could not do.
    if (::fsync(target.get()) != 0) return Error::from_errno(errno, name);
    return naming(target.close(), name);
}

// Copies one entry, whose own status (never a link's target) is `info`.
Result<void> copy_below(int from, const char* name, const struct stat& info, int to, const fs::path& relative,
                        const CopyHooks& hooks) {
    TRY(remove_beneath(to, name));
    if (S_ISLNK(info.st_mode)) {
        // `readlinkat` adds no terminator and returns the length, so a target of 5 characters gets
        // a buffer of 6 and is cut back to 5.
        std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(from, name, target.data(), target.size());
        if (n < 0) return Error::from_errno(errno, name);
        target.resize(static_cast<std::size_t>(n));
        if (::symlinkat(target.c_str(), to, name) != 0) return Error::from_errno(errno, name);
        return {};
    }
    if (S_ISREG(info.st_mode)) {
        TRY(copy_file(from, name, to, info.st_mode, hooks));
        // Called after the flush and close, so the hook can read the complete file. The path
        // leaves out the copied entry's own name: it is empty when that entry is itself a file.
        if (hooks.finished) TRY(hooks.finished(relative));
        return {};
    }
    if (!S_ISDIR(info.st_mode)) return {};
    // The source's mode waits until the children are in place: a read-only directory would refuse
    // them.
    if (::mkdirat(to, name, 0700) != 0) return Error::from_errno(errno, name);
    Fd source = TRY(open_child_directory(from, name));
    Fd target = TRY(open_child_directory(to, name));
    for (const DirEntry& child : TRY(naming(list_entries(source.get()), name)))
        TRY(copy_below(source.get(), child.name.c_str(), child.info, target.get(), relative / child.name, hooks));
    if (::fchmod(target.get(), info.st_mode & 07777) != 0) return Error::from_errno(errno, name);
    // As in sync_directory: some file systems cannot flush a directory.
    if (::fsync(target.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return Error::from_errno(errno, name);
    return {};
}

} // namespace

Result<void> copy_entry(int from, const char* name, int to, const CopyHooks& hooks) {
    return copy_below(from, name, TRY(stat_entry(from, name)), to, fs::path(), hooks);
}

// Matches the sum that `copied` reports if the files do not change meanwhile: links and special
// files count as 0, and a file with two hard links counts twice, as it is copied twice.
Result<std::uint64_t> entry_bytes(int dir, const char* name) {
    struct stat info = TRY(stat_entry(dir, name));
    if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) return std::uint64_t{0};
    Fd child = TRY(open_child_directory(dir, name));
    std::uint64_t sum = 0;
    for (const DirEntry& entry : TRY(list_entries(child.get())))
        sum += TRY(entry_bytes(child.get(), entry.name.c_str()));
    return sum;
}

} // namespace talvenor
