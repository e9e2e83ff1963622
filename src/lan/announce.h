#pragma once
// Finding each other: DNS-SD over multicast DNS through the desktop's
// avahi-daemon. A sharing launcher publishes one service of the type below
// under a random name, with its block server's port and, in its TXT record,
// the versions it keeps (peer.h); nothing else about the player or the
// machine. Without a running avahi-daemon nothing is published and nothing
// is found, and the installation goes to the release server alone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lan/peer.h"

namespace talvenor::lan {

inline constexpr const char* SERVICE_TYPE = "_talvenor-blocks._tcp";

class Announcement {
public:
    // Publishes at once when the daemon runs, else as soon as it appears.
    static std::unique_ptr<Announcement> start(std::uint16_t port, Holdings holdings, Holdings partial = {});
    ~Announcement();
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;

    // Tells the others what is kept now.
    void update(Holdings holdings, Holdings partial = {});
    // The service name it goes by now (another may have taken the first).
    std::string name() const;

    struct Impl;

private:
    explicit Announcement(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The launchers that announce themselves on the local network now: waits
// until the daemon has told all it knows and every answer is resolved, at
// most `wait`, and at least `settle`, for launchers that are announcing
// themselves just now. Addresses outside the local network are left out.
std::vector<Peer> discover(std::chrono::milliseconds wait = std::chrono::milliseconds(3000),
                           std::chrono::milliseconds settle = std::chrono::milliseconds(0));

} // namespace talvenor::lan
