#pragma once
// The static layout of a release server directory, as the launcher reads it
// from the server's base address:
//   {channel}-{platform}.signed   the signed catalogue, replaced by each release
//   objects/{hash}                immutable objects named by their SHA-256

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvenor::publish {

// The launcher reads at most this many bytes of a signed catalogue, the
// 64-byte signature included.
inline constexpr std::size_t MAX_SIGNED_SIZE = 16777216;
inline constexpr std::size_t SIGNATURE_SIZE = 64;

std::string catalogue_name(std::string_view channel, std::string_view platform);
std::filesystem::path catalogue_path(const std::filesystem::path& server_dir, std::string_view channel,
                                     std::string_view platform);
std::filesystem::path objects_dir(const std::filesystem::path& server_dir);
std::filesystem::path object_path(const std::filesystem::path& server_dir, std::string_view hash);

} // namespace talvenor::publish
