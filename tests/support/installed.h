#pragma once
// Channel directories as the installer leaves them, made without a server:
// version directories with their release records and the state file; and
// the check that a channel still holds a playable game.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::test {

// Writes a game from a seed as version `current` of the channel directory
// (and `previous` from the next seed, when given), each with its release
// record, and commits the state. Each version holds the executable (mode
// 0755), a file of `big` bytes and a small one in a subdirectory.
void install_fixture(const std::filesystem::path& channel_dir, const std::string& channel, const std::string& current,
                     const std::optional<std::string>& previous, std::uint64_t seed,
                     std::size_t big = std::size_t{3} << 20);

// Empty when the state names a current version and it and the previous one
// verify against their release records; else what is wrong.
std::string check_installed(const std::filesystem::path& channel_dir);

} // namespace talvenor::test
