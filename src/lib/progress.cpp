/*
 * Keeps one progress record for several threads behind a mutex, passes it to the reporter after
 * each change, and holds the first error so that later updates return it without applying their
 * change.
 */
#include "lib/progress.h"

#include "lib/json_text.h"

namespace talvenor {

std::string Progress::to_json() const {
    std::string out = "{\"phase\":";
    json::append_string(out, phase);
    out += ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) +
           ",\"downloaded\":" + std::to_string(downloaded) + ",\"reused\":" + std::to_string(reused) + "}";
    return out;
}

Result<void> ProgressBoard::update(const std::function<void(Progress&)>& change) {
    std::lock_guard guard(mutex_);
    if (failure_) return *failure_;
    change(progress_);
    return send_locked();
}

Result<void> ProgressBoard::send_locked() {
    // A copy, so the phase set by the preparing thread survives and shows again once downloading
    // ends.
    Progress shown = progress_;
    if (downloading_) shown.phase = PHASE_DOWNLOADING;
    // Runs with mutex_ held: a reporter that called back into the board would deadlock.
    auto sent = report_(shown);
    if (!sent && !failure_) failure_ = sent.error();
    return sent;
}

void ProgressBoard::fail(Error error) {
    std::lock_guard guard(mutex_);
    if (!failure_) failure_ = std::move(error);
}

std::optional<Error> ProgressBoard::failure() const {
    std::lock_guard guard(mutex_);
    return failure_;
}

void ProgressBoard::set_downloading(bool downloading) {
    std::lock_guard guard(mutex_);
    downloading_ = downloading;
}

Progress ProgressBoard::snapshot() const {
    std::lock_guard guard(mutex_);
    return progress_;
}

} // namespace talvenor
