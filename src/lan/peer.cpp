/*
 * Converts between Holdings and the TXT entries launchers announce, and builds a Peer from an
 * address given as text. txt_record writes the form that read_txt_record parses, with a suffix on
 * the channel name to tell versions being installed from those kept. Text read here is filtered:
 * unknown channels and versions that do not parse are dropped, and a peer with a bad port or an
 * address outside the local network is refused.
 */
#include "lan/peer.h"

#include <algorithm>
#include <charconv>

#include "lan/address.h"
#include "lib/catalogue/version.h"

namespace talvenor::lan {

namespace {

constexpr std::string_view CHANNELS[] = {"stable", "beta"};
// Versions per channel that one entry may name: a launcher keeps two.
constexpr std::size_t MOST_VERSIONS = 4;
// A text that holds every version: a peer named directly.
constexpr std::string_view ANY = "*";

} // namespace

std::string Peer::url() const {
    // Only IPv6 text holds a colon; the brackets keep its colons apart from the one before the
    // port.
    bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

namespace {

bool names(const Holdings& holdings, std::string_view channel, std::string_view version) {
    auto found = holdings.find(std::string(channel));
    if (found == holdings.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const std::string& held) { return held == version || held == ANY; });
}

void add_entries(std::vector<std::string>& entries, const Holdings& holdings, std::string_view suffix) {
    for (const auto& [channel, versions] : holdings) {
        if (versions.empty()) continue;
        // Versions 1.2 and 1.3 of stable make "stable=1.2,1.3", or "stable-partial=1.2,1.3" with
        // the suffix.
        std::string entry = channel + std::string(suffix) + "=";
        for (std::size_t i = 0; i < versions.size(); ++i) entry += (i ? "," : "") + versions[i];
        entries.push_back(std::move(entry));
    }
}

} // namespace

bool Peer::holds(std::string_view channel, std::string_view version) const { return names(holdings, channel, version); }

bool Peer::installs(std::string_view channel, std::string_view version) const {
    return names(partial, channel, version);
}

std::vector<std::string> txt_record(const Holdings& holdings, const Holdings& partial) {
    std::vector<std::string> entries{"txtvers=1"};
    add_entries(entries, holdings, "");
    add_entries(entries, partial, "-partial");
    return entries;
}

Holdings read_txt_record(const std::vector<std::string>& entries, std::string_view suffix) {
    Holdings holdings;
    for (std::string_view entry : entries) {
        auto equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view channel = entry.substr(0, equals);
        // An empty suffix lets "stable-partial" past this test, but the whole text is then no
        // known channel, so partial entries never count as kept ones.
        if (!channel.ends_with(suffix)) continue;
        channel.remove_suffix(suffix.size());
        if (std::find(std::begin(CHANNELS), std::end(CHANNELS), channel) == std::end(CHANNELS)) continue;
        std::vector<std::string> versions;
        std::string_view rest = entry.substr(equals + 1);
        while (!rest.empty() && versions.size() < MOST_VERSIONS) {
            auto comma = rest.find(',');
            std::string_view version = rest.substr(0, comma);
            // Text that fails to parse is skipped and does not count towards MOST_VERSIONS.
            if (number(version)) versions.emplace_back(version);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        // A later entry for the same channel replaces the earlier one, unless it has no valid
        // version.
        if (!versions.empty()) holdings[std::string(channel)] = std::move(versions);
    }
    return holdings;
}

std::optional<Peer> peer_from_text(std::string_view text) {
    // The last colon, since IPv6 text has colons of its own.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Checked before the narrowing cast, which would turn 65,616 into port 80; trailing
    // characters, as in "80x", are refused too.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
        return std::nullopt;
    if (!is_local_address(address)) return std::nullopt;
    Peer peer{std::string(address), static_cast<std::uint16_t>(port), {}, {}, std::string(text)};
    // partial stays empty, so holds() is true for both channels and installs() for neither.
    for (std::string_view channel : CHANNELS) peer.holdings[std::string(channel)] = {std::string(ANY)};
    return peer;
}

} // namespace talvenor::lan
