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
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/http.h"
#include "lan/peer.h"
#include "lib/catalogue/feed.h"
#include "lib/install/block_source.h"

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

    // This launcher's own service name while it shares what it installs.
    // With it, and with peers that install the same version at the same
    // time, the blocks are split among them by their hash: each fetches its
    // share from the release server through a feed from `server` and takes
    // the others' from them as they arrive. A share that makes no progress
    // for `patience` is left to the release server.
    std::string own_name;
    std::function<Result<Feed>()> server;
    std::chrono::milliseconds patience{15000};
};

class PeerBlocks final : public BlockSource {
public:
    // `peers` keep the version; `installing` are installing it now.
    PeerBlocks(std::vector<Peer> peers, PeerOptions options = {}, std::vector<Peer> installing = {});
    ~PeerBlocks() override;

    Result<void> fill(StagedFile& file, ProgressBoard& board) override;

    // Peers not dropped so far.
    std::size_t live() const;

private:
    struct Worker;
    // One request for block `k` of `file` to peer `p`; what it means for
    // the peer and the block.
    enum class Outcome { landed, busy, absent, dropped };
    Outcome ask(Worker& worker, std::size_t p, StagedFile& file, std::size_t k, ProgressBoard& board,
                std::optional<Error>& failure);
    Outcome fetch(Worker& worker, StagedFile& file, std::size_t k, ProgressBoard& board, std::optional<Error>& failure);
    Outcome land(StagedFile& file, std::size_t k, std::span<const std::uint8_t> bytes, ProgressBoard& board,
                 bool from_server, std::optional<Error>& failure);
    Result<void> fill_from_keepers(StagedFile& file, ProgressBoard& board);
    Result<void> fill_together(StagedFile& file, ProgressBoard& board);

    std::vector<Peer> peers_;
    std::size_t keepers_ = 0; // peers_[0, keepers_) keep the version, the rest install it
    PeerOptions options_;
    std::unique_ptr<std::atomic<bool>[]> dropped_;
    // When each installing peer last gave a block: its share is waited for
    // only while it keeps coming, over the whole installation.
    std::vector<std::chrono::steady_clock::time_point> progress_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::mutex mutex_; // guards the staged file's `present` while workers fill it
};

} // namespace talvenor::lan
