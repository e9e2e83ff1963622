#pragma once
// Small files that must survive: the atomic replacement of a file, and an
// advisory lock held on one.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor {

enum class Durability {
    flushed,   // fsync before the rename and of the directory after it: the new file survives a power cut
    unflushed, // rename only: readers see old or new, a crash may keep the old
};

// Replaces `path` by a file holding `bytes`: a temporary ".tmp" + 6 random
// characters (mode 0600, created exclusively) in the same directory, then a
// rename over the target. The temporary file is removed on every failure.
// Only the publisher, whose files a web server must read, asks for another
// final mode; it is set before the rename, so the target never has 0600.
Result<void> save(const std::filesystem::path& path, std::string_view bytes,
                  Durability durability = Durability::flushed, mode_t mode = 0600);

// Makes an entry under a fresh name in `dir`: `prefix` and 6 random ASCII
// letters and digits. `make` creates it and answers false when the name is
// taken, which is possible but vanishingly rare; an exclusive create turns
// that into another try instead of a shared entry, up to 16 tries.
Result<std::filesystem::path> make_fresh(const std::filesystem::path& dir, std::string_view prefix,
                                         const std::function<Result<bool>(const std::filesystem::path&)>& make);

// Flushes a directory's entries to disk: the names created, renamed or
// removed in it survive a power cut only after this.
Result<void> sync_directory(const std::filesystem::path& dir);

// Writes every byte to a descriptor, retrying short and interrupted writes.
Result<void> write_all(int fd, std::string_view bytes);

// Reads a whole file; errors name the system's reason and the file.
Result<std::string> read_file(const std::filesystem::path& path);

// An exclusive advisory lock on a file, held while the handle lives. Never
// waits.
class [[nodiscard]] Lock {
public:
    Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

private:
    friend Result<Lock> lock_file(const std::filesystem::path& file);
    explicit Lock(int fd) : fd_(fd) {}
    int fd_;
};

// Creates the file's directory when missing, then locks the file; a second
// holder, even in the same process, fails with the code EWOULDBLOCK. A link
// in the file's place is never followed: it is replaced by a lock file.
Result<Lock> lock_file(const std::filesystem::path& file);

} // namespace talvenor
