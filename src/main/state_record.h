#pragma once
// The state record: what the page is told of a channel after every
// operation, the snapshot of what is installed plus the build's facts.

#include <nlohmann/json.hpp>

#include <filesystem>

#include "lib/channel/state.h"

namespace talvenor {

// `server` says whether the build has a release server. The record's keys,
// and those the operations add, are kept in ascending byte order by the JSON
// object's sorted map.
nlohmann::json state_record(const Snapshot& snapshot, bool server);

// Adds "title" and "notes" from the release record of the channel's current
// version, when the launcher installed it and the record can be read: what
// the page shows of the installed game while the catalogue cannot be read.
void add_installed_news(nlohmann::json& record, const std::filesystem::path& channel_dir);

} // namespace talvenor
