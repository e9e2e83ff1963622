#pragma once
// The one owner of a file descriptor, and the system calls that move bytes
// through one: each retries on EINTR and keeps errno in the error it returns.

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace talvenor {

class [[nodiscard]] Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports what close reports: on some file systems that
    // is where a failed write shows.
    Result<void> close();

private:
    int fd_ = -1;
};

// One read of at most out.size() bytes from the current position; 0 at the
// end of the file.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> out);
// Writes every byte at the current position, through short writes.
Result<void> write_full(int fd, std::span<const std::uint8_t> bytes);

// Reads exactly out.size() bytes at `offset`; false when the file ends first.
Result<bool> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset);
Result<void> pwrite_full(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Copies `length` bytes of `in` at `in_offset` to `out` at `out_offset` in
// the kernel, which clones them where the file system can. Where the kernel
// cannot copy between these two files (another file system, a file system
// or kernel without the call) the bytes go through user space instead.
// false when `in` ends first. Neither file's position moves.
Result<bool> copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset, std::uint64_t length);

} // namespace talvenor
