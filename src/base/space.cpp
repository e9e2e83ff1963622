#include "base/space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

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
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::uint64_t space_margin(std::uint64_t needed) { return (std::uint64_t{16} << 20) + needed / 100; }

std::string size_text(std::uint64_t bytes) {
    const char* units[] = {"МиБ", "ГиБ", "ТиБ"};
    double value = static_cast<double>(bytes) / double(1 << 20);
    std::size_t unit = 0;
    // The unit changes where one decimal would otherwise show 1024.0.
    while (unit + 1 < std::size(units) && value >= 1023.95) {
        value /= 1024;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

Result<void> check_free_space(const fs::path& dir, std::uint64_t needed) {
    std::uint64_t free = TRY(free_space(dir));
    std::uint64_t wanted = needed + space_margin(needed);
    if (free < wanted) return Error("Недостаточно места: нужно " + size_text(wanted) + ", свободно " + size_text(free));
    return {};
}

} // namespace talvenor
