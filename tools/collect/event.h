#pragma once
// One usage event as the launcher posts it, and the strict reading of a
// request body into one: whatever the collector will never store is refused
// here, so the launcher can drop it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor::collect {

struct Event {
    std::string client;   // the client code, 32 lowercase hex digits
    std::string id;       // the event code, 32 lowercase hex digits
    std::uint64_t at = 0; // seconds since 1970-01-01 UTC, by the player's clock
    std::string kind;
    std::string os;
    std::string version;
    std::uint64_t elapsed = 0; // seconds, at most ELAPSED_MAX
    std::uint64_t amount = 0;
    std::string label; // empty when the message has none

    bool operator==(const Event&) const = default;
};

inline constexpr std::size_t BODY_MAX = 4096;
inline constexpr std::uint64_t ELAPSED_MAX = 86400;
// Both databases store signed 64-bit integers; no real event comes near.
inline constexpr std::uint64_t INTEGER_MAX = 0x7fffffffffffffff;

// True for 32 lowercase hexadecimal digits, the form of both codes.
bool is_code(std::string_view text);

// Reads a request body as one message: a JSON object with every member but
// "label" present and of its type, a known "kind", "os" "linux", both codes
// well formed and "elapsed" at most ELAPSED_MAX. Members the launcher does
// not send are ignored. The error says what was wrong, for the 400 answer.
Result<Event> read_message(std::string_view body);

} // namespace talvenor::collect
