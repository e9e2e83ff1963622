#pragma once
// Hand-made catalogues for tests that need a release without a server: each
// file is one block carried by one object.

#include <string>
#include <string_view>
#include <vector>

#include "lib/catalogue/release.h"

namespace talvenor::test {

Asset asset_of(std::string path, std::string_view content);
Release release_of(std::vector<Asset> files, std::string channel = "stable", std::string version = "1.0.0");
// A valid release holding only the game executable.
Release minimal_release(std::string channel = "stable");

} // namespace talvenor::test
