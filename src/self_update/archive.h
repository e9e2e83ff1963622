#pragma once
// Taking the launcher executable out of a launcher archive (ZIP).

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace talvenor::self_update {

// The name of the executable inside the archive and on disk.
inline constexpr std::string_view EXECUTABLE = "talvenor-launcher";

// Writes the archive's entry "talvenor-launcher" (that exact name, no
// directory part) to `destination`/"talvenor-launcher" with mode 0755. The
// entry must be a non-empty regular file, stored or deflated, and at most
// 64 MiB once decompressed; the limit holds while decompressing, so a
// deflate bomb costs no more memory than the limit.
Result<void> unpack(std::string_view archive, const std::filesystem::path& destination);

} // namespace talvenor::self_update
