#include "lib/install/download.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>

#include "base/fd.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "base/transfers.h"
#include "lib/catalogue/feed.h"
#include "lib/chunker/cut.h"

namespace talvenor {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop reports when nothing lands, so that a pause is seen
// at once however slow the link; and the longest it waits for curl.
constexpr auto REPORT_EVERY = std::chrono::milliseconds(100);
constexpr auto POLL_WAIT = std::chrono::milliseconds(50);

// Requests waiting for a free slot, per slot: enough to keep every slot
// busy while the preparing thread works on the next file, few enough that
// the open staged files stay bounded.
constexpr std::size_t QUEUED_PER_REQUEST = 4;

// Room for the block a request is filling. Its pages count in memory only
// once written, and after each block those above the average block size go
// back: rooms that kept the largest block they had seen (up to 1 MiB each)
// were a third of the installer's memory with 16 requests in flight.
class BlockRoom {
public:
    static Result<BlockRoom> create() {
        void* pages = ::mmap(nullptr, MAX_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return Error::from_errno(errno);
        return BlockRoom(static_cast<std::uint8_t*>(pages));
    }
    BlockRoom(BlockRoom&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    BlockRoom& operator=(BlockRoom&&) = delete;
    ~BlockRoom() {
        if (data_) ::munmap(data_, MAX_BLOCK_SIZE);
    }

    std::uint8_t* data() const { return data_; }
    // After a block of `size` bytes has been used.
    void used(std::size_t size) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t end = (size + page - 1) / page * page;
        if (end > KEPT) (void)::madvise(data_ + KEPT, end - KEPT, MADV_DONTNEED);
    }

private:
    // Most blocks fit; their pages are written once per request.
    static constexpr std::size_t KEPT = AVG_CUT;
    explicit BlockRoom(std::uint8_t* data) : data_(data) {}
    std::uint8_t* data_;
};

// One request in flight: the block it is filling and the bytes of it so far.
struct Landing {
    Piece piece;
    std::string url;
    std::size_t next = 0;
    std::size_t filled = 0;
    BlockRoom room;
};

Result<void> land(Landing& landing, std::span<const std::uint8_t> bytes, ProgressBoard& board) {
    StagedFile& file = *landing.piece.file;
    while (!bytes.empty() && landing.next < landing.piece.last) {
        const PackedBlock& block = file.asset.chunks[landing.next];
        std::size_t take = std::min<std::size_t>(block.size - landing.filled, bytes.size());
        std::memcpy(landing.room.data() + landing.filled, bytes.data(), take);
        landing.filled += take;
        bytes = bytes.subspan(take);
        if (landing.filled < block.size) break;

        auto whole = std::span<const std::uint8_t>(landing.room.data(), block.size);
        if (!block.matches(digest(whole))) return Error("Повреждён блок загрузки");
        std::uint64_t offset = file.offsets[landing.next];
        TRY(pwrite_full(file.fd.get(), whole, offset));
#ifdef __linux__
        // Hands the block to the disk now, so that the flush at the end of
        // the file finds most of it there; a hint only, the flush reports.
        (void)::sync_file_range(file.fd.get(), static_cast<off_t>(offset), block.size, SYNC_FILE_RANGE_WRITE);
#endif
        file.present[landing.next] = true;
        TRY(board.update([&](Progress& p) {
            p.downloaded += block.size;
            p.done += block.size;
        }));
        landing.room.used(block.size);
        ++landing.next;
        landing.filled = 0;
    }
    // Bytes past the range asked for are never used.
    return {};
}

} // namespace

Result<std::vector<Piece>> plan_pieces(const std::shared_ptr<StagedFile>& file, std::uint64_t cap) {
    const PackedAsset& asset = file->asset;
    std::vector<Piece> pieces;
    std::size_t k = 0;
    std::size_t object = 0;
    std::uint64_t object_start = 0;
    while (k < asset.chunks.size()) {
        if (file->present[k]) {
            ++k;
            continue;
        }
        std::uint64_t at = file->offsets[k];
        while (object < asset.objects.size() && object_start + asset.objects[object].size <= at)
            object_start += asset.objects[object++].size;
        if (object == asset.objects.size()) return Error("Отсутствует объект");
        std::uint64_t object_end = object_start + asset.objects[object].size;

        Piece piece{file, &asset.objects[object], object_start, k, k + 1};
        std::uint64_t end = at + asset.chunks[k].size;
        while (piece.last < asset.chunks.size() && !file->present[piece.last] &&
               end + asset.chunks[piece.last].size <= object_end && end + asset.chunks[piece.last].size - at <= cap) {
            end += asset.chunks[piece.last].size;
            ++piece.last;
        }
        k = piece.last;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

Downloads::Downloads(Feed& feed, ProgressBoard& board, DownloadOptions options)
    : feed_(feed), board_(board), options_(options) {
    options_.requests = std::max<std::size_t>(1, options_.requests);
    options_.connections = std::clamp<std::size_t>(options_.connections, 1, options_.requests);
}

Downloads::~Downloads() {
    if (thread_.joinable()) {
        board_.fail(Error("Загрузка прервана"));
        finish();
    }
    if (transfers_) board_.on_failure({});
}

Result<void> Downloads::start() {
    // The requests spread evenly: 16 over 8 connections is 2 streams each.
    std::size_t streams = (options_.requests + options_.connections - 1) / options_.connections;
    transfers_ = std::make_unique<Transfers>(TRY(feed_.transfers(options_.connections, streams)));
    // A failure on any thread (a pause, a block that fails its check) stops
    // the downloads and a thread waiting for room at once, not at the next
    // poll. The lock is taken so that a waiter between its check and its
    // wait is not missed.
    board_.on_failure([this] {
        { std::lock_guard guard(mutex_); }
        changed_.notify_all();
        transfers_->wake();
    });
    // A thread of its own, not the pool's: it waits on sockets for the whole
    // installation, and would hold a worker that the block checks count on.
    thread_ = std::thread([this] { run(); });
    return {};
}

void Downloads::add(std::shared_ptr<StagedFile> file, std::vector<Piece> pieces) {
    std::unique_lock guard(mutex_);
    changed_.wait(
        guard, [&] { return stopped_ || board_.failed() || queue_.size() < options_.requests * QUEUED_PER_REQUEST; });
    if (stopped_ || board_.failed() || pieces.empty()) return;
    pieces_left_[file.get()] += pieces.size();
    for (Piece& piece : pieces) queue_.push_back(std::move(piece));
    changed_.notify_all();
    // The download thread may be waiting on its sockets with nothing to do.
    transfers_->wake();
}

void Downloads::finish() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Downloads::run() {
    Transfers& transfers = *transfers_;
    std::map<Transfers::Id, std::unique_ptr<Landing>> flying;
    TaskGroup sealing;
    auto reported = Clock::now();

    auto launch = [&](Piece piece) -> Result<void> {
        auto landing = std::make_unique<Landing>(Landing{{}, {}, 0, 0, TRY(BlockRoom::create())});
        std::uint64_t from = piece.file->offsets[piece.first] - piece.object_start;
        std::uint64_t to =
            piece.file->offsets[piece.last - 1] + piece.file->asset.chunks[piece.last - 1].size - piece.object_start;
        HttpRequest request = TRY(feed_.object_request(*piece.object, from, to));
        landing->url = request.url;
        landing->next = piece.first;
        landing->piece = std::move(piece);
        Landing* raw = landing.get();
        Transfers::Handlers handlers{
            [raw, from, to](int status, const Transfers::Headers& headers) {
                return Feed::check_object_response(*raw->piece.object, from, to, status, headers, raw->url);
            },
            [raw, this](std::span<const std::uint8_t> bytes) { return land(*raw, bytes, board_); },
            to - from,
        };
        Transfers::Id id = TRY(transfers.start(request, std::move(handlers)));
        flying.emplace(id, std::move(landing));
        return {};
    };

    auto landed = [&](Landing& landing) {
        std::shared_ptr<StagedFile> file = landing.piece.file;
        {
            std::lock_guard guard(mutex_);
            if (--pieces_left_[file.get()] > 0) return;
            pieces_left_.erase(file.get());
        }
        sealing.run([this, file] {
            if (auto sealed = seal(*file); !sealed) board_.fail(std::move(sealed).error());
        });
    };

    while (!board_.failed()) {
        std::optional<Error> not_started;
        {
            std::unique_lock guard(mutex_);
            bool taken = false;
            std::size_t room = transfers.multiplexed() ? options_.requests : options_.connections;
            while (flying.size() < room && !queue_.empty() && !not_started) {
                Piece piece = std::move(queue_.front());
                queue_.pop_front();
                taken = true;
                guard.unlock();
                auto started = launch(std::move(piece));
                guard.lock();
                if (!started) not_started = std::move(started).error();
            }
            // Only room in the queue concerns the preparing thread.
            if (taken) changed_.notify_all();
            if (queue_.empty() && closed_ && flying.empty()) break;
        }
        // Outside the lock, which a failure takes to wake the waiters.
        if (not_started) board_.fail(std::move(*not_started));
        if (board_.failed()) break;

        transfers.set_rate(options_.limit ? options_.limit->load(std::memory_order_relaxed) : 0);
        board_.set_downloading(!flying.empty());
        auto finished = transfers.poll(POLL_WAIT);
        if (!finished) {
            board_.fail(std::move(finished).error());
            break;
        }
        for (Transfers::Finished& done : *finished) {
            auto found = flying.find(done.id);
            if (found == flying.end()) continue;
            Landing& landing = *found->second;
            if (!done.result) board_.fail(std::move(done.result).error());
            // A body that ends early leaves a block that cannot match its hash.
            else if (landing.next != landing.piece.last) board_.fail(Error("Повреждён блок загрузки"));
            else landed(landing);
            flying.erase(found);
        }
        if (Clock::now() - reported >= REPORT_EVERY) {
            (void)board_.report();
            reported = Clock::now();
        }
    }

    // A thread waiting for room in the queue learns of the end at once, not
    // after the cancels and the sealing, which may take a while.
    {
        std::lock_guard guard(mutex_);
        stopped_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    for (auto& [id, landing] : flying) transfers.cancel(id);
    flying.clear();
    sealing.wait();
    board_.set_downloading(false);
}

} // namespace talvenor
