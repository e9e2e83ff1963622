#pragma once
// Checks a release server directory the way the launcher will read it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "publish_lib/keys.h"

namespace talvenor::publish {

struct CheckReport {
    std::size_t catalogues = 0;
    std::size_t files = 0;
    std::size_t objects = 0;               // distinct objects checked
    std::uint64_t bytes = 0;               // their bytes
    std::vector<std::string> problems;     // one line each, naming catalogue, file and object
    std::vector<std::string> unreferenced; // names under objects/ that no catalogue lists
    bool passed() const { return problems.empty(); }
};

// Every "{channel}-{platform}.signed" in `server_dir`: its signature under
// `key`, its reading and validation, and for every file each object present
// with its size and hash, each block inside it with its hash, and the whole
// file's hash. Problems are collected, not fatal; the error result is only
// for a directory that cannot be checked at all.
Result<CheckReport> check_server(const std::filesystem::path& server_dir, const PublicKey& key,
                                 const std::function<void(std::uint64_t done, std::uint64_t total)>& progress = {});

} // namespace talvenor::publish
