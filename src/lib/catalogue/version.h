#pragma once
// Version texts ("1.2.3" or "1.2.3.4") and the numbers they stand for.
// Versions are ordered only as numbers, never as texts.

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace talvenor {

struct VersionNumber {
    std::array<std::uint32_t, 4> parts{}; // major, minor, patch, fourth
    auto operator<=>(const VersionNumber&) const = default;
};

Result<VersionNumber> number(std::string_view text);

// Compares two version texts as numbers; an error of either text comes first.
Result<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

} // namespace talvenor
