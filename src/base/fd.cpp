/*
 * Moves bytes through descriptors with loops over the plain system calls, and closes the
 * descriptor an Fd owns. The free functions take a raw descriptor and leave closing it to the
 * caller. write_full depends on the descriptor's current position, while the pread and pwrite
 * loops carry their own offsets. copy_range tries the kernel first and can hand the whole job to
 * copy_through_user_space, which is built on those two positioned loops.
 */
#include "base/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace talvenor {

Fd::~Fd() {
    // Descriptor 0 is valid, so only negative values count as empty. An error from this close is
    // dropped; a caller who needs it calls close() first.
    if (fd_ >= 0) ::close(fd_);
}

Result<void> Fd::close() {
    // Emptied before the system call, so even after a failed close the destructor cannot close the
    // same number again, by then perhaps reused elsewhere. A second call finds -1 and succeeds.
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
        // With 10 bytes wanted at offset 100 and 4 read, the next round asks for 6 at 104.
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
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

namespace {

// The errors with which copy_file_range says it cannot copy between these
// files at all, as opposed to a failed read or write.
bool kernel_cannot_copy(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == EBADF ||
           error == ETXTBSY;
}

// On false, pieces copied earlier stay in `out`; the incomplete last one is not written.
Result<bool> copy_through_user_space(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset,
                                     std::uint64_t length) {
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    // Left uninitialized, since pread_full fills each piece before it is written out.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(PIECE);
    while (length > 0) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, PIECE));
        std::span<std::uint8_t> bytes(buffer.get(), take);
        if (!TRY(pread_full(in, bytes, in_offset))) return false;
        TRY(pwrite_full(out, bytes, out_offset));
        in_offset += take;
        out_offset += take;
        length -= take;
    }
    return true;
}

} // namespace

Result<bool> copy_range(int in, std::uint64_t in_offset, int out, std::uint64_t out_offset, std::uint64_t length) {
    bool copied_some = false;
    while (length > 0) {
        // The call advances these copies, not the files' positions; each round derives them again
        // from the offsets.
        auto from = static_cast<off_t>(in_offset);
        auto to = static_cast<off_t>(out_offset);
        ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<std::size_t>(length), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only before the first byte: a refusal half-way is a real failure.
            if (!copied_some && kernel_cannot_copy(errno))
                return copy_through_user_space(in, in_offset, out, out_offset, length);
            return Error::from_errno(errno);
        }
        if (n == 0) return false;
        copied_some = true;
        in_offset += static_cast<std::uint64_t>(n);
        out_offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace talvenor
