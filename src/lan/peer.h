#pragma once
// Another launcher on the local network that shares blocks: where its
// block server listens and which versions it says it keeps. What it says is
// only a hint of where to ask; its blocks are checked like any other.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/block_index.h"

namespace talvenor::lan {

struct Peer {
    std::string address; // IPv4 or IPv6 text
    std::uint16_t port = 0;
    Holdings holdings;
    // Versions it is installing itself: it has some of their blocks, and
    // more as time goes on.
    Holdings partial;
    // Its service name, unique on the network.
    std::string name;

    // The base address of its block server, "http://address:port".
    std::string url() const;
    bool holds(std::string_view channel, std::string_view version) const;
    bool installs(std::string_view channel, std::string_view version) const;
};

// The announcement's TXT record: "txtvers=1", then one "CHANNEL=V1,V2"
// entry per channel that holds versions and one "CHANNEL-partial=V" per
// version being installed. Nothing else is told.
std::vector<std::string> txt_record(const Holdings& holdings, const Holdings& partial = {});
// The holdings another launcher announced (or with `suffix` "-partial",
// what it is installing); entries that are not a known channel with valid
// versions are left out.
Holdings read_txt_record(const std::vector<std::string>& entries, std::string_view suffix = "");

// "ADDRESS:PORT" or "[ADDRESS]:PORT", a peer given directly, holding every
// version; nothing when the text is not one or the address is not on the
// local network.
std::optional<Peer> peer_from_text(std::string_view text);

} // namespace talvenor::lan
