#pragma once
// The state record: what the page is told of a channel after every
// operation, the snapshot of what is installed plus the build's facts.

#include <nlohmann/json.hpp>

#include "lib/state.h"

namespace talvenor {

// `server` says whether the build has a release server. The record's keys,
// and those the operations add, are kept in ascending byte order by the JSON
// object's sorted map.
nlohmann::json state_record(const Snapshot& snapshot, bool server);

} // namespace talvenor
