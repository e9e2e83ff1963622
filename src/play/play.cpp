#include "play/play.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>

namespace talvenor::play {

namespace {

// The game runs of this process, and whether it has begun to end.
struct Runs {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    bool ending = false;
};
Runs RUNS;

} // namespace

RunResult run(const std::filesystem::path& executable, const Clock& clock) {
    RunResult result;
    Command command{executable, executable.parent_path(), {}};
    auto start = clock();
    auto child = spawn(command);
    if (!child) {
        result.spawn_error = child.error();
        result.elapsed = clock() - start;
        return result;
    }
    auto status = child->wait();
    result.elapsed = clock() - start;
    if (status) result.status = *status;
    else result.spawn_error = status.error();
    return result;
}

std::string_view failure_label(const RunResult& result) {
    if (result.spawn_error) return "spawn";
    // An exit code, or a stop, which a plain wait never reports.
    auto signal = result.status.signal();
    if (!signal) return "nonzero";
    switch (*signal) {
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV: return "crash";
    case SIGBUS:
    case SIGUSR1: // the number that is SIGBUS on the BSDs, judged alike
        return result.status.core_dumped() ? "crash" : "signal";
    default: return "signal";
    }
}

Running::Running() {
    std::unique_lock guard(RUNS.lock);
    // The process ends without waking this; nothing may start meanwhile.
    RUNS.changed.wait(guard, [] { return !RUNS.ending; });
    ++RUNS.count;
}

Running::~Running() {
    std::lock_guard guard(RUNS.lock);
    --RUNS.count;
    RUNS.changed.notify_all();
}

void wait_for_runs() {
    std::unique_lock guard(RUNS.lock);
    RUNS.ending = true;
    RUNS.changed.wait(guard, [] { return RUNS.count == 0; });
}

} // namespace talvenor::play
