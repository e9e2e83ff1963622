#pragma once
// The release catalogue: one release of the game for one channel and
// platform, every file described by its blocks and by the server objects
// that carry them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor {

// One block of a file (in Asset::chunks) or one server object (in Asset::objects).
struct Chunk {
    std::uint32_t size = 0;
    std::string hash;
    bool operator==(const Chunk&) const = default;
};

struct Asset {
    std::string path;
    std::string hash;
    std::vector<Chunk> chunks;
    std::vector<Chunk> objects;
    std::uint64_t size = 0;
    // Installed with mode 0755. The key is left out when false, so a
    // catalogue without such files reads, writes and hashes as before.
    bool executable = false;
    bool operator==(const Asset&) const = default;
};

struct Release {
    std::string platform;
    std::string channel;
    std::string version;
    std::string title;
    std::string notes;
    std::vector<Asset> files;
    bool operator==(const Release&) const = default;

    // Reads the JSON form strictly: every listed key required, unknown keys
    // ignored, records also accepted as arrays of their values.
    static Result<Release> read(std::string_view json);
    // The compact form with keys in declared order; the same release always
    // gives the same bytes.
    std::string write() const;
    // The structural check every catalogue passes before any of it is used.
    Result<void> validate(std::string_view platform, std::string_view channel) const;
};

inline constexpr std::uint32_t MAX_BLOCK_SIZE = 1048576;
inline constexpr std::uint32_t MAX_OBJECT_SIZE = 17825792;

} // namespace talvenor
