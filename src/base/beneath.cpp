#include "base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace talvenor {

namespace fs = std::filesystem;

namespace {

// A refusal of what stands in a regular file's place, naming the path asked for.
Error not_a_regular_file(const fs::path& relative) {
    return Error("Not a regular file", Error::Kind::system, NOT_A_REGULAR_FILE, Error(relative.string()));
}

// The components of a relative path; callers refuse absolute paths, "." and
// ".." in what they are given, but a stray one must still never climb out.
Result<std::vector<std::string>> components(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const fs::path& part : relative) {
        std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == ".." || name == "/") return Error::from_errno(EINVAL, relative);
        parts.push_back(std::move(name));
    }
    if (parts.empty()) return Error::from_errno(EINVAL, relative);
    return parts;
}

int open_child(int dir, const char* name) {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Result<Fd> child_directory(int dir, const char* name, Stray stray) {
    int fd = open_child(dir, name);
    if (fd >= 0) return Fd(fd);
    int code = errno;
    if (stray == Stray::refuse) {
        if (code == ELOOP || code == ENOTDIR) return Error::from_errno(ENOTDIR, name);
        return Error::from_errno(code, name);
    }
    if (code == ELOOP || code == ENOTDIR) TRY(remove_beneath(dir, name));
    else if (code != ENOENT) return Error::from_errno(code, name);
    if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return Error::from_errno(errno, name);
    fd = open_child(dir, name);
    if (fd < 0) return Error::from_errno(errno, name);
    return Fd(fd);
}

// Opens `name` in `dir` as a regular file; false when something else is
// there, or with `sole_name` a file that has other names too: a hard link
// to a file elsewhere would carry every write out of the directory.
Result<std::optional<Fd>> regular_child(int dir, const char* name, int flags, mode_t mode, bool sole_name) {
    // O_NONBLOCK keeps a FIFO from holding the open; it is cleared again
    // once the entry is known to be a regular file.
    int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        int code = errno;
        if (code == ELOOP || code == EISDIR || code == ENXIO || code == EWOULDBLOCK) return std::optional<Fd>();
        // Left without the name: callers name the file they asked for in a
        // message of their own, and a missing file says only that.
        return Error::from_errno(code);
    }
    Fd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Error::from_errno(errno, name);
    if (!S_ISREG(info.st_mode) || (sole_name && info.st_nlink > 1)) return std::optional<Fd>();
    int status = ::fcntl(file.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Error::from_errno(errno, name);
    return std::optional<Fd>(std::move(file));
}

} // namespace

Result<Fd> open_directory(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno, path);
    return Fd(fd);
}

Result<Fd> open_child_directory(int dir, const char* name) {
    int fd = open_child(dir, name);
    if (fd < 0) return Error::from_errno(errno, name);
    return Fd(fd);
}

Result<std::vector<DirEntry>> list_entries(int dir) {
    // The listing gets a descriptor of its own, read from the start.
    int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return Error::from_errno(errno);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        int code = errno;
        ::close(copy);
        return Error::from_errno(code);
    }
    std::vector<DirEntry> out;
    int code = 0;
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (!entry) {
            code = errno;
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirEntry found{std::string(name), {}};
        if (::fstatat(dir, entry->d_name, &found.info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            code = errno;
            break;
        }
        out.push_back(std::move(found));
    }
    ::closedir(listing);
    if (code != 0) return Error::from_errno(code);
    return out;
}

Result<Fd> open_file_beneath(int root, const fs::path& relative, int flags, Stray stray, mode_t mode) {
    auto parts = TRY(components(relative));
    Fd parent;
    int at = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = TRY(child_directory(at, parts[i].c_str(), stray));
        at = parent.get();
    }
    const char* name = parts.back().c_str();
    bool writing = stray == Stray::remove;
    auto file = TRY(regular_child(at, name, flags, mode, writing));
    if (file) return std::move(*file);
    if (stray == Stray::refuse || !(flags & O_CREAT)) return not_a_regular_file(relative);
    TRY(remove_beneath(at, name));
    file = TRY(regular_child(at, name, flags, mode, writing));
    if (!file) return not_a_regular_file(relative);
    return std::move(*file);
}

Result<void> remove_beneath(int dir, const char* name) {
    if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR && errno != EPERM) return Error::from_errno(errno, name);
    int fd = open_child(dir, name);
    if (fd < 0) return Error::from_errno(errno, name);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        int code = errno;
        ::close(fd);
        return Error::from_errno(code, name);
    }
    Result<void> result;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        result = remove_beneath(::dirfd(listing), entry->d_name);
        if (!result) break;
    }
    ::closedir(listing);
    if (!result) return result;
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::from_errno(errno, name);
    return {};
}

} // namespace talvenor
