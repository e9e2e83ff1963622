#pragma once
// The operation table behind the page's one command, "action". GTK-free, so
// that the headless front end and the tests call it directly.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lan/lan.h"
#include "lib/catalogue/itch.h"
#include "usage/usage.h"

namespace talvenor {

// Set by "pause", cleared when "apply" starts, read by the installer's reporter.
extern std::atomic<bool> PAUSED;
// The download's rate limit in bytes per second, 0 for none: set by "apply"
// from its argument and by "limit" while an installation runs, read by the
// installer all along.
extern std::atomic<std::uint64_t> LIMIT;

// One call of the page's command: the operation, the channel, and the
// members some operations take besides.
struct Arguments {
    std::string_view op;
    std::string_view channel;
    std::optional<std::uint64_t> limit; // "apply", "limit", "lan"
    std::optional<lan::Mode> lan;       // "apply", "lan"
    // "apply": a folder the player chose as a further source of blocks,
    // only read and forgotten once the operation ends. Front ends take it
    // from a folder chooser or their own command line, never from the page.
    std::optional<std::filesystem::path> source = std::nullopt;
};

// What the front end lends the back end for one call.
struct Host {
    // Sends an event with a JSON payload to the page; callable from any thread.
    std::function<void(std::string_view event, std::string payload)> emit;
    // Shows an address in the user's default browser.
    std::function<Result<void>(const std::string& url)> open_url;
};

// The addresses the operations use. The launcher always runs with those
// of its build; tests point them at servers on 127.0.0.1.
struct Settings {
    std::string server_url; // empty: a build without a release server
    std::string server_key;
    std::string site_url;
    std::string itch_url;
    ItchOptions itch;
    usage::Options usage;
    // Ranged requests the installer keeps in flight; unset, the build's.
    std::optional<std::size_t> requests;
    // Peers' block servers as "ADDRESS:PORT", given directly in place of
    // looking for them on the network; the sharing service then announces
    // nothing.
    std::vector<std::string> peers;
    // The sharing service's port; unset, any free one.
    std::optional<std::uint16_t> lan_port;
    // How long a peer may stay under the floor rate; unset, the default.
    std::optional<std::chrono::milliseconds> peer_window;
};
Settings build_settings();

// Runs one operation and returns its reply as compact JSON text. "pause"
// returns at once and may be called from any thread while others run.
Result<std::string> work(const Arguments& call, const Host& host, const Settings& settings = build_settings());
Result<std::string> work(std::string_view op, std::string_view channel, const Host& host,
                         const Settings& settings = build_settings());

} // namespace talvenor
