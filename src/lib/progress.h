#pragma once
// The installer's progress record, and the board that the installer's
// threads share to update it: every change is reported, one at a time, and
// the first error of any thread (a pause, a failed request) is kept there so
// that every other thread stops at its next step.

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

    std::string to_json() const;
};

// Called after every step; an error stops the installation at once.
using Reporter = std::function<Result<void>(const Progress&)>;

inline constexpr const char* PHASE_DOWNLOADING = "Загружаем";

class ProgressBoard {
public:
    ProgressBoard(Progress start, const Reporter& report) : progress_(std::move(start)), report_(report) {}

    // Applies `change`, then reports. Fails once any thread has failed.
    Result<void> update(const std::function<void(Progress&)>& change);
    // Reports without a change, so that a pause is seen while nothing moves.
    Result<void> report() {
        return update([](Progress&) {});
    }

    // Records the first failure; later ones are dropped.
    void fail(Error error);
    std::optional<Error> failure() const;
    bool failed() const { return failure().has_value(); }

    // While downloads run the record shows their phase, whatever the
    // preparing thread is doing beside them.
    void set_downloading(bool downloading);

    Progress snapshot() const;

private:
    Result<void> send_locked();

    mutable std::mutex mutex_;
    Progress progress_;
    const Reporter& report_;
    std::optional<Error> failure_;
    bool downloading_ = false;
};

} // namespace talvenor
