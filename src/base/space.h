#pragma once
// Free space on a file system, and the margin a write leaves beside its own
// bytes.

#include <cstdint>
#include <filesystem>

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

} // namespace talvenor
