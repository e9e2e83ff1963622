#include "play/play.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace talvenor::play {

RunResult run(const std::filesystem::path& executable, const Clock& clock) {
    RunResult result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string dir = executable.parent_path().string();
    posix_spawn_file_actions_addchdir_np(&actions, dir.empty() ? "." : dir.c_str());

    std::string path = executable.string();
    char* argv[] = {path.data(), nullptr};
    auto start = clock();
    pid_t pid = -1;
    int code = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        result.spawn_error = Error::from_errno(code);
        result.elapsed = clock() - start;
        return result;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = status;
    result.elapsed = clock() - start;
    return result;
}

std::string_view failure_label(const RunResult& result) {
    if (result.spawn_error) return "spawn";
    int signal = result.status & 0x7f;
    bool core = (result.status & 0x80) != 0;
    switch (signal) {
    case 0:
    case 0x7f: return "nonzero";
    case SIGILL:
    case SIGABRT:
    case SIGFPE:
    case SIGSEGV: return "crash";
    case SIGBUS:
    case 10: // SIGUSR1 on Linux; SIGBUS on the BSDs, judged alike
        return core ? "crash" : "signal";
    default: return "signal";
    }
}

} // namespace talvenor::play
