#pragma once
// The download of the blocks that neither the staging directory nor the
// installed game holds: runs of consecutive missing blocks of one object,
// fetched as ranged requests, up to a set number in flight at once across
// files and within one, over one shared rate budget. Each block is checked
// by its hash as it completes and written at its place in its staged file;
// a file is sealed once its last block has landed.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/transfers.h"
#include "lib/catalogue/release.h"
#include "lib/install/progress.h"
#include "lib/install/staging.h"

namespace talvenor {

class Feed;

// One ranged request: the blocks [first, last) of a staged file, all
// inside one object.
struct Piece {
    std::shared_ptr<StagedFile> file;
    const Chunk* object = nullptr;
    std::uint64_t object_start = 0; // where the object starts in the file
    std::size_t first = 0;
    std::size_t last = 0;
};

// The requests for the missing blocks of a file: each run of consecutive
// missing blocks within one object, cut into requests of at most `cap`
// bytes (a request holds at least one block). "Отсутствует объект" when no
// object covers a missing block.
Result<std::vector<Piece>> plan_pieces(const std::shared_ptr<StagedFile>& file, std::uint64_t cap);

struct DownloadOptions {
    // Requests in flight at once once the server is seen to multiplex;
    // until then, and over HTTP/1.1, one per connection.
    std::size_t requests = 16;
    // Bytes per second for all requests together; 0 for none. Read while
    // the download runs, so a change takes effect within a moment.
    const std::atomic<std::uint64_t>* limit = nullptr;
    std::size_t connections = 8;
};

class Downloads {
public:
    Downloads(Feed& feed, ProgressBoard& board, DownloadOptions options);
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;
    ~Downloads();

    Result<void> start();
    // Queues the requests of one file, which is sealed once they have all
    // landed; waits while the queue is full. Nothing is queued once the
    // board has failed.
    void add(std::shared_ptr<StagedFile> file, std::vector<Piece> pieces);
    // Waits until everything queued has landed, or for the end after the
    // first failure (which the board holds). Requests in flight are then
    // cancelled at once; every block written so far stays.
    void finish();

private:
    void run();

    Feed& feed_;
    ProgressBoard& board_;
    DownloadOptions options_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queue_;
    // Requests of each file not landed yet; at zero the file is sealed.
    std::unordered_map<const StagedFile*, std::size_t> pieces_left_;
    bool closed_ = false;
    bool stopped_ = false;
    std::unique_ptr<Transfers> transfers_;
    std::thread thread_;
};

} // namespace talvenor
