#include "play/play.h"

#include <signal.h>

namespace talvenor::play {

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

} // namespace talvenor::play
