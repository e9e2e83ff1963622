#pragma once
// Free space on a file system, and the refusal to start writing what cannot
// fit: a full disk found half-way through a long write costs the player the
// time spent and leaves the error of whichever write failed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace talvenor {

// Bytes an unprivileged writer may still use on the file system of `dir`.
// A directory that does not exist yet is measured at its nearest existing
// ancestor, where it would be created.
Result<std::uint64_t> free_space(const std::filesystem::path& dir);

// What is kept free beyond the bytes a write needs: file system overhead
// (every file rounds up to whole blocks) and room for the small files
// written around it. 16 MiB and a hundredth of the write.
std::uint64_t space_margin(std::uint64_t needed);

// A byte count as the player reads it: one decimal, in МиБ below a GiB, in
// ГиБ below a TiB, else in ТиБ ("3.2 ГиБ").
std::string size_text(std::uint64_t bytes);

// Refuses with "Недостаточно места: нужно X, свободно Y" when the file system
// of `dir` has less than `needed` plus the margin; X is that sum, so the two
// figures never seem to allow what is refused.
Result<void> check_free_space(const std::filesystem::path& dir, std::uint64_t needed);

} // namespace talvenor
