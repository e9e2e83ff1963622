/*
 * Measures free space, climbing from a missing directory towards the root until one exists.
 */
#include "base/space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace talvenor {

namespace fs = std::filesystem;

Result<std::uint64_t> free_space(const fs::path& dir) {
    fs::path at = dir.empty() ? fs::path(".") : dir;
    struct statvfs info {};
    while (::statvfs(at.c_str(), &info) != 0) {
        int code = errno;
        if (code != ENOENT || !at.has_relative_path()) return Error::from_errno(code, at);
        at = at.parent_path();
    }
    // Blocks are counted in units of f_frsize; widening first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// For 100 MiB needed this gives 16 + 1 = 17 MiB.
std::uint64_t space_margin(std::uint64_t needed) { return (std::uint64_t{16} << 20) + needed / 100; }

} // namespace talvenor
