#pragma once
// The static layout of a release server directory, as the launcher reads it
// from the server's base address:
//   {channel}-{platform}.signed   the signed catalogue, replaced by each release
//   objects/{hash}                immutable objects named by their SHA-256
// and of the launcher's own update files, which the launcher reads from the
// path /download/ of the server's host while the base address's path is
// /updates, so they lie in the directory "download" beside the release
// directory:
//   ../download/launcher.signed              the signed launcher manifest
//   ../download/talvenor-launcher-linux.zip  the launcher archive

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

inline constexpr std::string_view LAUNCHER_MANIFEST = "launcher.signed";
inline constexpr std::string_view LAUNCHER_ARCHIVE = "talvenor-launcher-linux.zip";
// The launcher's limits on its two update files.
inline constexpr std::size_t MAX_LAUNCHER_MANIFEST_SIZE = 65536;
inline constexpr std::size_t MAX_LAUNCHER_ARCHIVE_SIZE = 67108864;

// `server_dir` is the release directory, served as the base address /updates.
std::filesystem::path download_dir(const std::filesystem::path& server_dir);

} // namespace talvenor::publish
