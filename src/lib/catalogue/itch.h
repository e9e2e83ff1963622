#pragma once
// The newest version of the game on itch.io, for builds without a release
// server: one request to itch.io's public wharf API.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "build_config.h"

namespace talvenor {

inline constexpr std::size_t MAX_ITCH_REPLY_SIZE = 4096;

struct ItchOptions {
    std::string base = build::ITCH_API; // without trailing "/"
    std::string target;                 // account/game; empty means the build setting
    std::chrono::milliseconds timeout{10000};
    HttpOptions http;
};

// The version text of the newest upload on `channel`, exactly as itch.io
// writes it once it has passed `number`.
Result<std::string> itch(std::string_view channel, const ItchOptions& options = {});

// The version text in the body of itch.io's reply, kept apart from the
// request so that hostile replies can be tried without a server.
Result<std::string> parse_itch_reply(std::string_view body);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view text);

} // namespace talvenor
