#include "lan/peer_blocks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/hex.h"
#include "base/sha256.h"

namespace talvenor::lan {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a peer that is installing the version is asked again for a
// block it does not have yet.
constexpr auto ASK_AGAIN = std::chrono::milliseconds(100);

// Runs `work(worker, w)` on `count` threads and returns the first failure.
// Threads of their own, not the pool's: they wait on peers' sockets, and
// would hold the workers that check the blocks they bring.
template <class Work>
Result<void> on_threads(std::size_t count, Work work) {
    std::mutex failed;
    std::optional<Error> first;
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (std::size_t w = 0; w < count; ++w)
        threads.emplace_back([&, w] {
            std::optional<Error> failure = work(w);
            if (!failure) return;
            std::lock_guard guard(failed);
            if (!first) first = std::move(failure);
        });
    for (std::thread& thread : threads) thread.join();
    if (first) return *first;
    return {};
}

} // namespace

// A worker's own connections, one client per peer and one to the release
// server, kept from file to file.
struct PeerBlocks::Worker {
    std::vector<std::optional<HttpClient>> clients;
    std::optional<Feed> server;
    std::vector<std::uint8_t> buffer;
};

PeerBlocks::PeerBlocks(std::vector<Peer> peers, PeerOptions options, std::vector<Peer> installing)
    : peers_(std::move(peers)), keepers_(peers_.size()), options_(std::move(options)) {
    for (Peer& peer : installing) peers_.push_back(std::move(peer));
    dropped_.reset(new std::atomic<bool>[peers_.size()]);
    options_.connections = std::max<std::size_t>(1, options_.connections);
    for (std::size_t p = 0; p < peers_.size(); ++p) dropped_[p] = false;
    progress_.assign(peers_.size(), Clock::now());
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

PeerBlocks::Outcome PeerBlocks::land(StagedFile& file, std::size_t k, std::span<const std::uint8_t> bytes,
                                     ProgressBoard& board, bool from_server, std::optional<Error>& failure) {
    if (auto written = pwrite_full(file.fd.get(), bytes, file.offsets[k]); !written) {
        failure = std::move(written).error();
        return Outcome::landed;
    }
    {
        std::lock_guard guard(mutex_);
        file.present[k] = true;
    }
    auto counted = board.update([&](Progress& progress) {
        (from_server ? progress.downloaded : progress.network) += bytes.size();
        progress.done += bytes.size();
    });
    if (!counted) failure = std::move(counted).error();
    return Outcome::landed;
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
    // One that installs the version has only some of its blocks so far.
    if (response->status() == 404 && p >= keepers_) return Outcome::absent;
    if (response->status() != 200) return drop();
    if (auto length = response->announced_length(); length && *length != block.size) return drop();
    // Whatever a peer sends beyond the block is never read.
    response->limit(block.size);
    worker.buffer.resize(MAX_BLOCK_SIZE);
    auto bytes = std::span<std::uint8_t>(worker.buffer.data(), block.size);
    auto got = response->read(bytes);
    if (!got || *got != block.size || !block.matches(digest(bytes))) return drop();
    return land(file, k, bytes, board, false, failure);
}

PeerBlocks::Outcome PeerBlocks::fetch(Worker& worker, StagedFile& file, std::size_t k, ProgressBoard& board,
                                      std::optional<Error>& failure) {
    const PackedBlock& block = file.asset.chunks[k];
    if (!worker.server) {
        auto feed = options_.server();
        if (!feed) return Outcome::dropped;
        worker.server.emplace(std::move(*feed));
    }
    std::uint64_t at = file.offsets[k];
    std::uint64_t start = 0;
    for (const Chunk& object : file.asset.objects) {
        if (at < start + object.size) {
            auto response = worker.server->fetch(object, at - start, at - start + block.size);
            if (!response) return Outcome::dropped;
            worker.buffer.resize(MAX_BLOCK_SIZE);
            auto bytes = std::span<std::uint8_t>(worker.buffer.data(), block.size);
            auto got = response->read(bytes);
            if (!got || *got != block.size || !block.matches(digest(bytes))) return Outcome::dropped;
            return land(file, k, bytes, board, true, failure);
        }
        start += object.size;
    }
    return Outcome::dropped;
}

Result<void> PeerBlocks::fill(StagedFile& file, ProgressBoard& board) {
    if (live() == 0) return {};
    TRY(fill_from_keepers(file, board));
    if (options_.own_name.empty() || !options_.server || keepers_ == peers_.size()) return {};
    return fill_together(file, board);
}

Result<void> PeerBlocks::fill_from_keepers(StagedFile& file, ProgressBoard& board) {
    std::vector<std::size_t> wanted;
    for (std::size_t k = 0; k < file.asset.chunks.size(); ++k)
        if (!file.present[k] && file.asset.chunks[k].odd == 0) wanted.push_back(k);
    auto keepers_live = [&] {
        for (std::size_t p = 0; p < keepers_; ++p)
            if (!dropped_[p].load(std::memory_order_relaxed)) return true;
        return false;
    };
    if (wanted.empty() || !keepers_live()) return {};

    std::atomic<std::size_t> next{0};
    return on_threads(std::min(workers_.size(), wanted.size()), [&](std::size_t w) -> std::optional<Error> {
        Worker& worker = *workers_[w];
        while (!board.failed() && keepers_live()) {
            std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= wanted.size()) break;
            std::size_t k = wanted[i];
            // Blocks are spread over the peers; a busy one passes the block
            // to the next, a failed one leaves it to the release server.
            for (std::size_t tried = 0; tried < keepers_; ++tried) {
                std::size_t p = (k + w + tried) % keepers_;
                if (dropped_[p].load(std::memory_order_relaxed)) continue;
                std::optional<Error> failure;
                Outcome outcome = ask(worker, p, file, k, board, failure);
                if (failure) return failure;
                if (outcome != Outcome::busy) break;
            }
        }
        return std::nullopt;
    });
}

Result<void> PeerBlocks::fill_together(StagedFile& file, ProgressBoard& board) {
    // Everyone who installs the version sorts the same names, so all agree
    // on whose share a block is.
    std::vector<std::string> names{options_.own_name};
    for (std::size_t p = keepers_; p < peers_.size(); ++p)
        if (!dropped_[p].load(std::memory_order_relaxed)) names.push_back(peers_[p].name);
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    std::vector<std::size_t> live_partial;
    for (std::size_t p = keepers_; p < peers_.size(); ++p)
        if (!dropped_[p].load(std::memory_order_relaxed)) live_partial.push_back(p);

    // An item is a block and who gives it: the release server (this
    // launcher's share) or a peer, asked again until it has it.
    struct Item {
        std::size_t k;
        std::size_t from; // a peer, or peers_.size() for the release server
        Clock::time_point not_before;
    };
    std::deque<Item> queue;
    std::size_t self = peers_.size();
    for (std::size_t k = 0; k < file.asset.chunks.size(); ++k) {
        if (file.present[k] || file.asset.chunks[k].odd != 0) continue;
        std::size_t owner = order[file.asset.chunks[k].hash[0] % order.size()];
        std::size_t from = owner == 0 ? self : live_partial[owner - 1];
        // Its own share goes first, so that the others find it soon.
        if (from == self) queue.push_front({k, from, {}});
        else queue.push_back({k, from, {}});
    }
    if (queue.empty()) return {};

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t in_flight = 0;
    return on_threads(std::min(workers_.size(), queue.size()), [&](std::size_t w) -> std::optional<Error> {
        Worker& worker = *workers_[w];
        std::unique_lock guard(mutex);
        while (!board.failed()) {
            if (queue.empty()) {
                if (in_flight == 0) break;
                changed.wait(guard);
                continue;
            }
            Item item = queue.front();
            queue.pop_front();
            if (item.not_before > Clock::now()) {
                queue.push_back(item);
                // A copy: the queue changes while this thread waits.
                Clock::time_point soonest = std::min_element(queue.begin(), queue.end(), [](auto& a, auto& b) {
                                                return a.not_before < b.not_before;
                                            })->not_before;
                changed.wait_until(guard, soonest);
                continue;
            }
            // A peer dropped meanwhile leaves the block to the release server.
            if (item.from != self && dropped_[item.from].load(std::memory_order_relaxed)) continue;
            ++in_flight;
            guard.unlock();
            std::optional<Error> failure;
            Outcome outcome = item.from == self ? fetch(worker, file, item.k, board, failure)
                                                : ask(worker, item.from, file, item.k, board, failure);
            guard.lock();
            --in_flight;
            changed.notify_all();
            if (failure) return failure;
            if (outcome == Outcome::landed) {
                if (item.from != self) progress_[item.from] = Clock::now();
            } else if (outcome == Outcome::absent || outcome == Outcome::busy) {
                // A share that stopped growing is the release server's.
                if (Clock::now() - progress_[item.from] < options_.patience) {
                    item.not_before = Clock::now() + ASK_AGAIN;
                    queue.push_back(item);
                }
            }
            // Anything else stays missing, for the release server.
        }
        return std::nullopt;
    });
}

} // namespace talvenor::lan
