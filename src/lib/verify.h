#pragma once
// The check of a directory against a release. Its hashes come from
// sha256.h, the one form in which the launcher compares hashes.

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/sha256.h"
#include "lib/release.h"

namespace talvenor {

// Every file of the release must be in `dir` with its size and hash; files
// the release does not list are not looked at. The first failure ends it.
Result<void> verify(const std::filesystem::path& dir, const Release& release);

} // namespace talvenor
