#pragma once
// What the recorder and the sender share: the usage file's mutual exclusion,
// the start of the sender and the JSON form of a message.

#include <filesystem>
#include <mutex>
#include <string>

#include "usage/usage.h"

namespace talvenor::usage {

// Held for every read-modify-write of the usage file in this process. The
// name is the one the usage design gives it; inside this namespace it hides
// C's FILE, which is written ::FILE here.
extern std::mutex FILE;

// Starts the sender thread unless one runs; FILE must not be held.
void start_sender(const std::filesystem::path& path, const Options& options);

// Asks the collector to delete every event of `client`, once; its answer,
// or its failure, changes nothing.
void forget_at_collector(const std::string& client, const Options& options);

// A message as compact JSON, members in their fixed order; the same text goes
// into the usage file and to the collector.
std::string encode(const Message& message);

} // namespace talvenor::usage
