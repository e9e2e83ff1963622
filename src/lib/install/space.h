#pragma once
// The refusal to start writing what cannot fit: a full disk found half-way
// through a long download or copy costs the player the time spent and leaves
// the error of whichever write failed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/space.h"

namespace talvenor {

// A byte count as the player reads it: one decimal, in МиБ below a GiB, in
// ГиБ below a TiB, else in ТиБ ("3.2 ГиБ").
std::string size_text(std::uint64_t bytes);

// Refuses with "Недостаточно места: нужно X, свободно Y" when the file system
// of `dir` has less than `needed` plus the margin; X is that sum, so the two
// figures never seem to allow what is refused.
Result<void> check_free_space(const std::filesystem::path& dir, std::uint64_t needed);

} // namespace talvenor
