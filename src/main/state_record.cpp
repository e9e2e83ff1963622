/*
 * Builds the JSON reply that describes one channel from a snapshot, and fills in the installed
 * release's title and notes from the files kept in the channel directory.
 */
#include "main/state_record.h"

#include "base/files.h"
#include "build_config.h"
#include "lib/catalogue/release.h"

namespace talvenor {

nlohmann::json state_record(const Snapshot& snapshot, bool server) {
    nlohmann::json out = nlohmann::json::object();
    out["installed"] = snapshot.installed;
    out["launcher"] = build::LAUNCHER_VERSION;
    out["managed"] = snapshot.managed;
    out["platform"] = build::PLATFORM;
    out["previous"] = snapshot.previous;
    out["server"] = server;
    // A missing version becomes an explicit null, so the key is there in every record.
    out["version"] = snapshot.version ? nlohmann::json(*snapshot.version) : nlohmann::json(nullptr);
    return out;
}

void add_installed_news(nlohmann::json& record, const std::filesystem::path& channel_dir) {
    // An absent key counts as false. Each early return leaves the record as it came, without an
    // error.
    if (!record.value("installed", false) || !record.value("managed", false)) return;
    auto state = State::load(channel_dir);
    if (!state || !state->current) return;
    auto text = read_file(channel_dir / (*state->current + ".json"));
    if (!text) return;
    auto release = Release::read(*text);
    if (!release) return;
    record["title"] = release->title;
    record["notes"] = release->notes;
}

} // namespace talvenor
