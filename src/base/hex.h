#pragma once
// Hexadecimal text. The decoder's messages are those of the common Rust hex
// crate, which the release server's tooling also reports.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor {

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts upper- and lowercase digits.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

} // namespace talvenor
