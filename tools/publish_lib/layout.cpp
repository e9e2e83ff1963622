/*
 * Composes paths by joining text and directory parts alone, without touching the disk or checking
 * that the parts are valid names.
 */
#include "publish_lib/layout.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

std::string catalogue_name(std::string_view channel, std::string_view platform) {
    return std::string(channel) + "-" + std::string(platform) + ".signed";
}

fs::path catalogue_path(const fs::path& server_dir, std::string_view channel, std::string_view platform) {
    return server_dir / catalogue_name(channel, platform);
}

fs::path objects_dir(const fs::path& server_dir) { return server_dir / "objects"; }

fs::path object_path(const fs::path& server_dir, std::string_view hash) {
    return objects_dir(server_dir) / std::string(hash);
}

fs::path download_dir(const fs::path& server_dir) {
    // "updates/" and "updates" alike: the parent of the directory itself.
    fs::path dir = server_dir.lexically_normal();
    // A trailing slash leaves an empty last piece, so "/srv/updates/" first becomes
    // "/srv/updates"; without this step the result would be "/srv/updates/download" instead of
    // "/srv/download".
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path() / "download";
}

} // namespace talvenor::publish
