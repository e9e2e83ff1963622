#pragma once
// Sharing the kept versions with the local network while the launcher runs:
// the block server over an index of the release records, announced on the
// network with what it holds.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "lan/announce.h"
#include "lan/block_server.h"

namespace talvenor::lan {

struct SharingOptions {
    ServerOptions server;
    // Off in tests that give peers directly and have no daemon of their own.
    bool announce = true;
};

class Sharing {
public:
    static Result<std::unique_ptr<Sharing>> start(std::filesystem::path games_root, SharingOptions options);

    // Reads the kept versions again, after an installation or a rollback;
    // a version being installed is no longer shared.
    void refresh();
    // Shares the blocks of `release` that are already in `staging`, and
    // says that this launcher is installing it.
    void share_partial(const std::filesystem::path& staging, const PackedRelease& release);
    // The announcement's service name; empty when nothing is announced.
    std::string name() const { return announcement_ ? announcement_->name() : std::string(); }
    std::uint16_t port() const { return server_->port(); }
    Holdings holdings() const { return server_->index()->holdings(); }

private:
    Sharing(std::filesystem::path games_root, std::unique_ptr<BlockServer> server,
            std::unique_ptr<Announcement> announcement);

    std::filesystem::path games_root_;
    std::unique_ptr<BlockServer> server_;
    std::unique_ptr<Announcement> announcement_;
};

} // namespace talvenor::lan
