#include "lan/peer_blocks.h"

#include <algorithm>
#include <thread>

#include "base/hex.h"
#include "base/sha256.h"

namespace talvenor::lan {

// A worker's own connections, one client per peer, kept from file to file.
struct PeerBlocks::Worker {
    std::vector<std::optional<HttpClient>> clients;
    std::vector<std::uint8_t> buffer;
};

PeerBlocks::PeerBlocks(std::vector<Peer> peers, PeerOptions options)
    : peers_(std::move(peers)), options_(options), dropped_(new std::atomic<bool>[peers_.size()]) {
    options_.connections = std::max<std::size_t>(1, options_.connections);
    for (std::size_t p = 0; p < peers_.size(); ++p) dropped_[p] = false;
    for (std::size_t w = 0; w < options_.connections; ++w) {
        auto worker = std::make_unique<Worker>();
        worker->clients.resize(peers_.size());
        workers_.push_back(std::move(worker));
    }
}

PeerBlocks::~PeerBlocks() = default;

std::size_t PeerBlocks::live() const {
    std::size_t n = 0;
    for (std::size_t p = 0; p < peers_.size(); ++p) n += !dropped_[p].load(std::memory_order_relaxed);
    return n;
}

PeerBlocks::Outcome PeerBlocks::ask(Worker& worker, std::size_t p, StagedFile& file, std::size_t k,
                                    ProgressBoard& board, std::optional<Error>& failure) {
    auto drop = [&] {
        dropped_[p].store(true, std::memory_order_relaxed);
        worker.clients[p].reset();
        return Outcome::dropped;
    };
    const PackedBlock& block = file.asset.chunks[k];
    if (!worker.clients[p]) {
        HttpOptions http;
        http.connect_timeout = options_.connect_timeout;
        auto client = HttpClient::create(http);
        if (!client) return drop();
        worker.clients[p].emplace(std::move(*client));
    }
    HttpRequest request;
    request.url = peers_[p].url() + "/blocks/" + hex_encode(block.hash);
    request.timeout = options_.window;
    request.deadline = Deadline::waiting;
    request.floor_rate = options_.floor_rate;
    auto response = worker.clients[p]->send(std::move(request));
    if (!response) return drop();
    // A peer at its connection limit is not at fault; another may answer.
    if (response->status() == 503) return Outcome::busy;
    if (response->status() != 200) return drop();
    if (auto length = response->announced_length(); length && *length != block.size) return drop();
    // Whatever a peer sends beyond the block is never read.
    response->limit(block.size);
    worker.buffer.resize(MAX_BLOCK_SIZE);
    auto bytes = std::span<std::uint8_t>(worker.buffer.data(), block.size);
    auto got = response->read(bytes);
    if (!got || *got != block.size || !block.matches(digest(bytes))) return drop();

    if (auto written = pwrite_full(file.fd.get(), bytes, file.offsets[k]); !written) {
        failure = std::move(written).error();
        return Outcome::landed;
    }
    {
        std::lock_guard guard(mutex_);
        file.present[k] = true;
    }
    if (auto counted = board.update([&](Progress& progress) {
            progress.network += block.size;
            progress.done += block.size;
        });
        !counted)
        failure = std::move(counted).error();
    return Outcome::landed;
}

Result<void> PeerBlocks::fill(StagedFile& file, ProgressBoard& board) {
    if (peers_.empty() || live() == 0) return {};
    std::vector<std::size_t> wanted;
    for (std::size_t k = 0; k < file.asset.chunks.size(); ++k)
        if (!file.present[k] && file.asset.chunks[k].odd == 0) wanted.push_back(k);
    if (wanted.empty()) return {};

    std::atomic<std::size_t> next{0};
    std::mutex failed;
    std::optional<Error> first_failure;
    auto work = [&](Worker& worker, std::size_t w) {
        while (!board.failed()) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= wanted.size() || live() == 0) return;
            std::size_t k = wanted[i];
            // Blocks are spread over the peers; a busy one passes the block
            // to the next, a failed one leaves it to the release server.
            for (std::size_t tried = 0; tried < peers_.size(); ++tried) {
                std::size_t p = (k + w + tried) % peers_.size();
                if (dropped_[p].load(std::memory_order_relaxed)) continue;
                std::optional<Error> failure;
                Outcome outcome = ask(worker, p, file, k, board, failure);
                if (failure) {
                    std::lock_guard guard(failed);
                    if (!first_failure) first_failure = std::move(failure);
                    return;
                }
                if (outcome != Outcome::busy) break;
            }
        }
    };
    std::size_t count = std::min(workers_.size(), wanted.size());
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w) threads.emplace_back(work, std::ref(*workers_[w]), w);
    for (std::thread& thread : threads) thread.join();
    if (first_failure) return *first_failure;
    return {};
}

} // namespace talvenor::lan
