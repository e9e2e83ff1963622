#pragma once
// The installer's progress record, and the board that the installer's
// threads share to update it: changes are reported one at a time, the last
// one always, and the first error of any thread (a pause, a failed request)
// is kept there so that every other thread stops at its next step.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace talvenor {

struct Progress {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t reused = 0;
    // Blocks that came from other computers of the local network; they
    // count in `done` but not in `downloaded`, which stays the release
    // server's share.
    std::uint64_t network = 0;

    std::string to_json() const;
};

// Called after every step; an error stops the installation at once.
using Reporter = std::function<Result<void>(const Progress&)>;

inline constexpr const char* PHASE_DOWNLOADING = "Загружаем";

class ProgressBoard {
public:
    ProgressBoard(Progress start, const Reporter& report) : progress_(std::move(start)), report_(report) {}

    // Applies `change`, then reports. Fails once any thread has failed; the
    // change is applied even then, so that the counts stay true to the
    // blocks that are on disk. The reporter runs outside the board's lock:
    // while one thread reports, the others change the record and go on, and
    // that thread reports again until it has sent the newest record, so a
    // slow reporter holds up one thread, never the downloads.
    Result<void> update(const std::function<void(Progress&)>& change);
    // Reports without a change, so that a pause is seen while nothing moves.
    Result<void> report() {
        return update([](Progress&) {});
    }

    // Records the first failure; later ones are dropped.
    void fail(Error error);
    // Called once, on the thread that records the first failure, outside the
    // board's lock, so that a thread waiting on other work can stop at once.
    // Setting it again waits for a call under way, so that whoever set it may
    // go once it has cleared it.
    void on_failure(std::function<void()> wake);
    std::optional<Error> failure() const;
    bool failed() const { return failure().has_value(); }

    // While downloads run the record shows their phase, whatever the
    // preparing thread is doing beside them.
    void set_downloading(bool downloading);

    Progress snapshot() const;

private:
    Result<void> send(std::unique_lock<std::mutex>& guard);
    void record_failure(std::unique_lock<std::mutex>& guard, Error error);

    mutable std::mutex mutex_;
    Progress progress_;
    const Reporter& report_;
    std::optional<Error> failure_;
    std::function<void()> on_failure_;
    bool waking_ = false;
    std::condition_variable woken_;
    bool downloading_ = false;
    // Counts the changes, and the last one sent; `reporting_` is set while a
    // thread is inside the reporter.
    std::uint64_t changes_ = 0;
    std::uint64_t sent_ = 0;
    bool reporting_ = false;
};

} // namespace talvenor
