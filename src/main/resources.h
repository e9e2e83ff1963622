#pragma once
// The page files and the bridge scripts, compiled into the executable.

namespace talvenor {

// Makes the built-in files visible to g_resources_lookup_data; idempotent.
void register_launcher_resources();

} // namespace talvenor
