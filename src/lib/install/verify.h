#pragma once
// The check of a directory against a release. Its hashes come from
// sha256.h, the one form in which the launcher compares hashes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/sha256.h"
#include "lib/catalogue/release.h"

namespace talvenor {

// Called with the bytes of each read as they are hashed, from the threads
// that check files side by side, so it must be safe to call from several at once.
using Checked = std::function<void(std::uint64_t bytes)>;
struct FileHash {
    std::uint64_t size = 0;
    std::string hash;
};

// The size and hash text of what an open file holds from its start, read in
// one pass; the file's position does not move.
Result<FileHash> hash_file(int fd, const Checked& checked = {});

// Every file of the release must be in `dir` with its size and hash; files
// the release does not list are not looked at. The first failure ends it.
Result<void> verify(const std::filesystem::path& dir, const Release& release, const Checked& checked = {});

} // namespace talvenor
