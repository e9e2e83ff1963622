#pragma once
// Random bytes and texts from the operating system's random source.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace talvenor {

// Fills `out` with random bytes, fit for a secret key.
Result<void> random_bytes(std::span<std::uint8_t> out);
// n characters from [A-Za-z0-9], as used in temporary file names.
Result<std::string> random_letters(std::size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
Result<std::string> random_hex(std::size_t n);

} // namespace talvenor
