#pragma once
// Missing blocks from other launchers on the local network, asked before
// the release server, several at once. Each block is checked against the
// release's hash before it is written. A peer that answers a wrong block,
// cannot be reached, breaks off or stays under the floor rate is dropped
// for the rest of the installation; a block it was asked for is left to the
// release server, so a peer can cost time but never a wrong byte.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/http.h"
#include "lan/peer.h"
#include "lib/block_source.h"

namespace talvenor::lan {

struct PeerOptions {
    // Requests in flight at once, over all peers.
    std::size_t connections = 4;
    // A block's bytes must keep coming at this rate, measured over
    // `window`: the release server's floor, over a window that suits a
    // local link.
    std::uint64_t floor_rate = 8192;
    std::chrono::milliseconds window{10000};
    std::chrono::milliseconds connect_timeout{2000};
};

class PeerBlocks final : public BlockSource {
public:
    PeerBlocks(std::vector<Peer> peers, PeerOptions options = {});
    ~PeerBlocks() override;

    Result<void> fill(StagedFile& file, ProgressBoard& board) override;

    // Peers not dropped so far.
    std::size_t live() const;

private:
    struct Worker;
    // One request for block `k` of `file` to peer `p`; what it means for
    // the peer and the block.
    enum class Outcome { landed, busy, dropped };
    Outcome ask(Worker& worker, std::size_t p, StagedFile& file, std::size_t k, ProgressBoard& board,
                std::optional<Error>& failure);

    std::vector<Peer> peers_;
    PeerOptions options_;
    std::unique_ptr<std::atomic<bool>[]> dropped_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex mutex_; // guards the staged file's `present` while workers fill it
};

} // namespace talvenor::lan
