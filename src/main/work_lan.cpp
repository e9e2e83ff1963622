/*
 * Runs the service that shares blocks on the local network and picks the peers an installation can
 * fetch from. One service per process lives in SHARING, and the functions that start, refresh,
 * query or stop it do so under SHARING_MUTEX. An installation that shares calls set_sharing, then
 * share_installing, and hands the returned name to peer_source so that it does not pick itself.
 * serve_until_stopped holds a service of its own and leaves SHARING alone.
 */
#include "main/work_lan.h"

#include <signal.h>

#include <mutex>

#include "lan/announce.h"
#include "lan/peer_blocks.h"
#include "lan/sharing.h"
#include "lib/channel/paths.h"
#include "lib/install/staging.h"
#include "main/work_folder.h"

namespace talvenor {

std::atomic<lan::Mode> LAN{lan::Mode::off};

namespace fs = std::filesystem;

namespace {

// How often a headless server reads the kept versions again, so that an
// installation beside it is shared without a restart.
constexpr auto REREAD_EVERY = std::chrono::seconds(5);
// How long an installation that shares looks for others starting with it.
constexpr auto SETTLE = std::chrono::milliseconds(2500);

// Guards both variables below. It is not recursive, so code that holds it must not call
// refresh_sharing, stop_sharing or sharing_port.
std::mutex SHARING_MUTEX;
std::unique_ptr<lan::Sharing> SHARING;
fs::path SHARED_ROOT;

lan::SharingOptions sharing_options(const Settings& settings) {
    lan::SharingOptions options;
    // A pointer rather than a copied number, so the service can see a limit that changes while it
    // runs.
    options.server.limit = &LIMIT;
    // Peers given directly mean a network of the caller's own, with no
    // daemon to announce to.
    options.announce = settings.peers.empty();
    if (settings.lan_port) options.server.port = *settings.lan_port;
    return options;
}

} // namespace

Result<void> set_sharing(lan::Mode mode, const fs::path& games_root, const Settings& settings) {
    LAN.store(mode, std::memory_order_relaxed);
    std::lock_guard guard(SHARING_MUTEX);
    if (mode != lan::Mode::share) {
        SHARING.reset();
        return {};
    }
    // A service already running for this root keeps the port and options it started with; other
    // settings count only after a stop.
    if (SHARING && SHARED_ROOT == games_root) {
        SHARING->refresh();
        return {};
    }
    // The old service goes first, so two never compete for a fixed port. If the start then fails,
    // SHARING stays empty and sharing_port gives 0.
    SHARING.reset();
    SHARING = TRY(lan::Sharing::start(games_root, sharing_options(settings)));
    SHARED_ROOT = games_root;
    return {};
}

void refresh_sharing() {
    std::lock_guard guard(SHARING_MUTEX);
    if (SHARING) SHARING->refresh();
}

void stop_sharing() {
    std::lock_guard guard(SHARING_MUTEX);
    SHARING.reset();
}

std::uint16_t sharing_port() {
    std::lock_guard guard(SHARING_MUTEX);
    return SHARING ? SHARING->port() : 0;
}

std::string share_installing(const fs::path& channel_dir, const PackedRelease& release) {
    std::lock_guard guard(SHARING_MUTEX);
    // peer_source reads the empty name as "not sharing": it neither waits for others to settle nor
    // filters by name.
    if (!SHARING) return {};
    SHARING->share_partial(staging_dir(channel_dir, release.version), release);
    return SHARING->name();
}

std::unique_ptr<BlockSource> peer_source(std::string_view channel, std::string_view version, const Settings& settings,
                                         std::string own_name, std::function<Result<Feed>()> server) {
    std::vector<lan::Peer> found;
    if (!settings.peers.empty()) {
        // An entry that does not parse is skipped without an error.
        for (const std::string& text : settings.peers)
            if (auto peer = lan::peer_from_text(text)) found.push_back(std::move(*peer));
    } else {
        // Launchers that start installing together announce themselves
        // together; the wait lets this one see them all.
        found =
            lan::discover(std::chrono::milliseconds(3000), own_name.empty() ? std::chrono::milliseconds(0) : SETTLE);
    }
    std::vector<lan::Peer> keeping;
    std::vector<lan::Peer> installing;
    for (lan::Peer& peer : found) {
        if (!own_name.empty() && peer.name == own_name) continue;
        // Keeping is tested first, so a peer that both keeps and installs the version is listed
        // once, as keeping. A peer that does neither is dropped.
        if (peer.holds(channel, version)) keeping.push_back(std::move(peer));
        else if (peer.installs(channel, version)) installing.push_back(std::move(peer));
    }
    if (keeping.empty() && installing.empty()) return nullptr;
    lan::PeerOptions options;
    if (settings.peer_window) options.window = *settings.peer_window;
    options.own_name = std::move(own_name);
    options.server = std::move(server);
    return std::make_unique<lan::PeerBlocks>(std::move(keeping), options, std::move(installing));
}

Result<void> serve_until_stopped(const Settings& settings, const std::function<void(std::uint16_t)>& started) {
    fs::path games = TRY(games_root(TRY(data_dir())));
    auto sharing = TRY(lan::Sharing::start(games, sharing_options(settings)));
    started(sharing->port());
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    timespec wait{std::chrono::duration_cast<std::chrono::seconds>(REREAD_EVERY).count(), 0};
    // A stop signal makes the call return its number, which ends the loop. EAGAIN means the five
    // seconds passed without one, and EINTR that another signal's handler ran; both lead to a
    // reread and a new wait.
    while (::sigtimedwait(&stop, nullptr, &wait) < 0) {
        if (errno != EAGAIN && errno != EINTR) return Error::from_errno(errno);
        sharing->refresh();
    }
    return {};
}

} // namespace talvenor
