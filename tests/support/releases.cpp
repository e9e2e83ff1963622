/*
 * Builds release records in memory from file contents, with each non-empty file described by one
 * chunk and one object that share the hash of the whole content.
 */
#include "support/releases.h"

#include "base/sha256.h"

namespace talvenor::test {

Asset asset_of(std::string path, std::string_view content) {
    Asset asset;
    asset.path = std::move(path);
    asset.hash = digest(content);
    asset.size = content.size();
    // An empty file keeps its hash and a size of 0 but lists no chunks or objects.
    if (!content.empty()) {
        // The 32-bit size limits content to less than 4 GiB.
        asset.chunks.push_back({static_cast<std::uint32_t>(content.size()), asset.hash});
        asset.objects.push_back({static_cast<std::uint32_t>(content.size()), asset.hash});
    }
    return asset;
}

Release release_of(std::vector<Asset> files, std::string channel, std::string version) {
    Release release;
    release.platform = "linux";
    release.channel = std::move(channel);
    release.version = std::move(version);
    release.title = "Зимний патч";
    release.notes = "Исправления";
    release.files = std::move(files);
    return release;
}

Release minimal_release(std::string channel) {
    return release_of({asset_of("talvenor.x86_64", "#!/bin/sh\nexit 0\n")}, std::move(channel));
}

} // namespace talvenor::test
