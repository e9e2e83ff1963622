/*
 * Closes owned descriptors and moves bytes through borrowed ones, looping where one system call
 * may transfer only part of the span. read_some and write_full advance the descriptor's own
 * position; the pread and pwrite pair leaves it alone.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace talvenor {

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::close() {
    // The member becomes -1 before the system call, so the destructor does not close the same
    // number again, even when this close fails.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return Error::from_errno(errno);
    return {};
}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out) {
    while (true) {
        ssize_t n = ::read(fd, out.data(), out.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Error::from_errno(errno);
    }
}

Result<void> write_full(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<bool> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < out.size()) {
        // After 300 of 1000 bytes at offset 4096, the next call asks for 700 at 4396.
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        // The bytes read so far stay in `out`, but their count is not returned.
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

Result<void> pwrite_full(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        put += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace talvenor
