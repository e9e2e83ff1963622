#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/random.h"

namespace talvenor {

namespace fs = std::filesystem;

Result<void> write_all(int fd, std::string_view bytes) {
    return write_full(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> save(const fs::path& path, std::string_view bytes, Durability durability, mode_t mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int fd = -1;
    fs::path temp = TRY(make_fresh(dir, ".tmp", [&](const fs::path& name) -> Result<bool> {
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return true;
        if (errno == EEXIST) return false;
        return Error::from_errno(errno, path);
    }));
    auto fail = [&](Error error) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (auto written = naming(write_all(fd, bytes), path); !written) return fail(written.error());
    if (mode != 0600 && ::fchmod(fd, mode) != 0) return fail(Error::from_errno(errno, path));
    if (durability == Durability::flushed && ::fsync(fd) != 0) return fail(Error::from_errno(errno, path));
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(code, path);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return Error::from_errno(code, path);
    }
    if (durability == Durability::flushed) return sync_directory(dir);
    return {};
}

Result<fs::path> make_fresh(const fs::path& dir, std::string_view prefix,
                            const std::function<Result<bool>(const fs::path&)>& make) {
    fs::path name;
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = dir / (std::string(prefix) + TRY(random_letters(6)));
        if (TRY(make(name))) return name;
    }
    return Error::from_errno(EEXIST, name);
}

Result<void> sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno, dir);
    int code = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; the rename is then
    // as durable as they make it.
    if (code != 0 && code != EINVAL && code != ENOTSUP) return Error::from_errno(code, dir);
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Error::from_errno(errno, path);
    std::string out;
    std::uint8_t buffer[65536];
    while (std::size_t n = TRY(naming(read_some(file.get(), buffer), path)))
        out.append(reinterpret_cast<const char*>(buffer), n);
    return out;
}

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The lock file is truncated when it is opened, so a link in its place would
// truncate whatever it points at. A link there counts as no lock file: it is
// removed and a file of our own takes its place.
int open_lock_file(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != ELOOP || attempt == 16) return fd;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
}

} // namespace

Result<Lock> lock_file(const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Error::from_errno(ec.value(), file.parent_path());
    int fd = open_lock_file(file);
    if (fd < 0) return Error::from_errno(errno, file);
    // flock locks belong to the open file description, so two openings in one
    // process exclude each other just like two processes do.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        ::close(fd);
        return Error::from_errno(code, file);
    }
    return Lock(fd);
}

} // namespace talvenor
