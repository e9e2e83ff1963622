/*
 * Flattens a snapshot and the build's constants into one JSON object for the page.
 */
#include "main/state_record.h"

#include "build_config.h"

namespace talvenor {

nlohmann::json state_record(const Snapshot& snapshot, bool server) {
    nlohmann::json out = nlohmann::json::object();
    out["installed"] = snapshot.installed;
    out["launcher"] = build::LAUNCHER_VERSION;
    out["managed"] = snapshot.managed;
    out["platform"] = build::PLATFORM;
    out["previous"] = snapshot.previous;
    out["server"] = server;
    // A missing version is written as null, so the key is present either way.
    out["version"] = snapshot.version ? nlohmann::json(*snapshot.version) : nlohmann::json(nullptr);
    return out;
}

} // namespace talvenor
