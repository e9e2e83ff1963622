#pragma once
// The HTTP server that gives this computer's blocks to the others on the
// local network: GET /blocks/<hash> answers the block's bytes, read from
// the kept version directory that the index names, without following any
// link, and checked by their hash before they go out. Anything else, and
// any address outside the local network, is refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "lan/address.h"
#include "lan/block_index.h"
#include "lan/pacer.h"

struct MHD_Daemon;

namespace talvenor::lan {

struct ServerOptions {
    std::uint16_t port = 0; // 0: any free port
    // Connections at once, in all and from one address: a peer keeps one
    // for each of its requests in flight (PeerOptions::connections), and a
    // party of a few computers may all install at once.
    unsigned connections = 32;
    unsigned per_address = 8;
    // An idle or stalled connection is closed after this.
    std::chrono::seconds timeout{15};
    // Bytes per second for all connections together, 0 for none.
    const std::atomic<std::uint64_t>* limit = nullptr;
};

class BlockServer {
public:
    static Result<std::unique_ptr<BlockServer>> start(std::shared_ptr<const BlockIndex> index, ServerOptions options);
    ~BlockServer();
    BlockServer(const BlockServer&) = delete;
    BlockServer& operator=(const BlockServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Serves from `index` from the next request on.
    void set_index(std::shared_ptr<const BlockIndex> index);
    std::shared_ptr<const BlockIndex> index() const;

    // Used by the server's callbacks.
    Pacer& pacer() { return pacer_; }
    // Bytes of a block, or nothing when this computer has no good copy.
    std::optional<std::vector<std::uint8_t>> read_block(const HashBytes& hash) const;

private:
    explicit BlockServer(std::shared_ptr<const BlockIndex> index, const ServerOptions& options);

    mutable std::mutex mutex_;
    std::shared_ptr<const BlockIndex> index_;
    Pacer pacer_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
};

} // namespace talvenor::lan
