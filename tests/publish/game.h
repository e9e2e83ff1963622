/*
 * Builds the small games that the publisher's tests release, and looks up what a release or a
 * server directory then contains. Content comes from seeds, so a test can write the same game
 * again or change one file knowingly.
 */
#pragma once
// Small game directories and views of a server directory for the publisher's tests.

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/catalogue/release.h"
#include "publish_lib/builder.h"
#include "support/fixtures.h"

namespace talvenor::test {

inline publish::ReleaseInfo info(std::string version, std::string channel = "stable") {
    return {std::move(version), std::move(channel), "linux", "Обновление", "Заметки к выпуску"};
}

// A game: the executable plus `extra` files of seeded sizes.
inline void write_game(const std::filesystem::path& dir, std::size_t extra = 3, std::uint64_t seed = 1) {
    write_file(dir / "talvenor.x86_64", seeded_text(70000, seed));
    // Sizes grow by 50000: 1000, 51000, 101000 bytes for three files. Each gets its own seed, so
    // their contents differ.
    for (std::size_t i = 0; i < extra; ++i)
        write_file(dir / "data" / ("file" + std::to_string(i) + ".pak"), seeded_text(1000 + 50000 * i, seed + i + 1));
}

inline std::set<std::string> object_names(const std::filesystem::path& server) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(server / "objects"))
        names.insert(entry.path().filename().string());
    return names;
}

// The reference points into `release`, which must outlive it. A missing path throws, which fails
// the test.
inline const Asset& asset(const Release& release, std::string_view path) {
    auto it = std::find_if(release.files.begin(), release.files.end(), [&](const Asset& a) { return a.path == path; });
    if (it == release.files.end()) throw std::runtime_error("no " + std::string(path) + " in the release");
    return *it;
}

} // namespace talvenor::test
