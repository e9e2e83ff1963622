#include "lib/install/progress.h"

#include <nlohmann/json.hpp>

namespace talvenor {

std::string Progress::to_json() const {
    nlohmann::ordered_json out = {
        {"phase", phase}, {"done", done}, {"total", total}, {"downloaded", downloaded}, {"reused", reused},
    };
    if (network > 0) out["network"] = network;
    // The phases are the installer's own texts; a byte that is not UTF-8
    // would become U+FFFD rather than an exception.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> ProgressBoard::update(const std::function<void(Progress&)>& change) {
    std::unique_lock guard(mutex_);
    // Applied even after a failure, so that the counts stay true to the
    // blocks that are on disk.
    change(progress_);
    if (failure_) return *failure_;
    ++changes_;
    return send(guard);
}

Result<void> ProgressBoard::send(std::unique_lock<std::mutex>& guard) {
    // The thread already reporting sends this change too before it leaves.
    if (reporting_) return {};
    reporting_ = true;
    // A report without a change is sent all the same: it is how a pause is
    // seen while nothing moves.
    do {
        Progress shown = progress_;
        if (downloading_) shown.phase = PHASE_DOWNLOADING;
        sent_ = changes_;
        guard.unlock();
        auto sent = report_(shown);
        guard.lock();
        if (!sent) {
            reporting_ = false;
            record_failure(guard, sent.error());
            return sent;
        }
    } while (sent_ != changes_ && !failure_);
    reporting_ = false;
    return {};
}

void ProgressBoard::fail(Error error) {
    std::unique_lock guard(mutex_);
    record_failure(guard, std::move(error));
}

void ProgressBoard::record_failure(std::unique_lock<std::mutex>& guard, Error error) {
    if (failure_) return;
    failure_ = std::move(error);
    if (!on_failure_) return;
    waking_ = true;
    std::function<void()> wake = on_failure_;
    guard.unlock();
    wake();
    guard.lock();
    waking_ = false;
    woken_.notify_all();
}

void ProgressBoard::on_failure(std::function<void()> wake) {
    std::unique_lock guard(mutex_);
    woken_.wait(guard, [&] { return !waking_; });
    on_failure_ = std::move(wake);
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
