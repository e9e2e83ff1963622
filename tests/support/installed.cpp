/*
 * Lays out a channel directory as if versions had been installed, and later checks such a
 * directory. Both halves rely on one layout: NAME/ holds a version's files, NAME.json beside it
 * holds its release record, and the state says which names count. Laying out throws when the state
 * cannot be committed; checking returns text instead, empty when nothing is wrong.
 */
#include "support/installed.h"

#include <stdexcept>

#include "base/files.h"
#include "lib/channel/state.h"
#include "lib/install/verify.h"
#include "support/fixtures.h"
#include "support/releases.h"

namespace talvenor::test {

namespace fs = std::filesystem;

namespace {

void lay_out_version(const fs::path& channel_dir, const std::string& channel, const std::string& name,
                     std::uint64_t seed, std::size_t big) {
    // With seed 7 the current version draws from 7 and 107, and the previous one from 8 and 108,
    // so the two share no seed.
    const std::pair<std::string, std::string> files[] = {
        {"talvenor.x86_64", "#!/bin/sh\necho " + name + "\n"},
        {"data/world.pak", seeded_text(big, seed)},
        {"data/maps/north.map", seeded_text(5000, seed + 100)},
    };
    std::vector<Asset> assets;
    for (const auto& [path, content] : files) {
        write_file(channel_dir / name / path, content);
        assets.push_back(asset_of(path, content));
    }
    // Set after the write, since write_file takes no mode.
    fs::permissions(channel_dir / name / "talvenor.x86_64", fs::perms(0755));
    write_file(channel_dir / (name + ".json"), release_of(std::move(assets), channel, name).write());
}

std::string check_version(const fs::path& channel_dir, const std::string& name) {
    auto text = talvenor::read_file(channel_dir / (name + ".json"));
    if (!text) return name + ".json: " + text.error().text();
    auto release = Release::read(*text);
    if (!release) return name + ".json: " + release.error().text();
    if (auto checked = verify(channel_dir / name, *release); !checked) return name + ": " + checked.error().text();
    return "";
}

} // namespace

void install_fixture(const fs::path& channel_dir, const std::string& channel, const std::string& current,
                     const std::optional<std::string>& previous, std::uint64_t seed, std::size_t big) {
    lay_out_version(channel_dir, channel, current, seed, big);
    if (previous) lay_out_version(channel_dir, channel, *previous, seed + 1, big);
    // Committed last, so the state names only versions whose files and records are already
    // written.
    if (!State{current, previous, current}.commit(channel_dir)) throw std::runtime_error("cannot commit the state");
}

std::string check_installed(const fs::path& channel_dir) {
    auto state = State::load(channel_dir);
    if (!state) return "state: " + state.error().text();
    if (!state->current) return "no current version in " + channel_dir.string();
    std::string wrong = check_version(channel_dir, *state->current);
    // Reached only when the current version passed, so the first problem found is the one
    // reported.
    if (wrong.empty() && state->previous) wrong = check_version(channel_dir, *state->previous);
    return wrong;
}

} // namespace talvenor::test
