/*
 * Words byte counts for the player and refuses a write whose need plus margin exceeds the free
 * space.
 */
#include "lib/install/space.h"

#include <cstdio>

namespace talvenor {

namespace fs = std::filesystem;

std::string size_text(std::uint64_t bytes) {
    const char* units[] = {"МиБ", "ГиБ", "ТиБ"};
    double value = static_cast<double>(bytes) / double(1 << 20);
    // 1,610,612,736 bytes start as 1536.0 МиБ, are divided once and read "1.5 ГиБ".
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
    // Free space equal to the sum still passes.
    if (free < wanted) return Error("Недостаточно места: нужно " + size_text(wanted) + ", свободно " + size_text(free));
    return {};
}

} // namespace talvenor
