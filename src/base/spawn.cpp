#include "base/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string_view>

extern char** environ;

namespace talvenor {

namespace {

// The spawn attributes and file actions, destroyed on every path.
class Spawning {
public:
    Spawning() = default;
    Spawning(const Spawning&) = delete;
    Spawning& operator=(const Spawning&) = delete;
    ~Spawning() {
        if (has_actions_) posix_spawn_file_actions_destroy(&actions_);
        if (has_attributes_) posix_spawnattr_destroy(&attributes_);
    }

    Result<void> prepare(const std::filesystem::path& working_dir) {
        TRY(check(posix_spawn_file_actions_init(&actions_)));
        has_actions_ = true;
        TRY(check(posix_spawnattr_init(&attributes_)));
        has_attributes_ = true;
        // Descriptors the process's libraries opened without close-on-exec
        // (random sources, /proc files, sockets) stay behind, and so does a
        // held lock's: a lock must end with this process's hold on it, never
        // live on in a child that outlasts it.
        TRY(check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3)));
        std::string dir = working_dir.empty() ? "." : working_dir.string();
        TRY(check(posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str())));
        // An ignored signal survives exec (GLib and libcurl ignore SIGPIPE),
        // and so does the calling thread's mask; the child gets neither.
        sigset_t all;
        sigfillset(&all);
        TRY(check(posix_spawnattr_setsigdefault(&attributes_, &all)));
        sigset_t none;
        sigemptyset(&none);
        TRY(check(posix_spawnattr_setsigmask(&attributes_, &none)));
        TRY(check(posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));
        return {};
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    static Result<void> check(int code) {
        if (code != 0) return Error::from_errno(code);
        return {};
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool has_actions_ = false;
    bool has_attributes_ = false;
};

// This process's environment with the command's variables set over it.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : command.environment)
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : command.environment) out.push_back(name + "=" + value);
    return out;
}

} // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw_); }

int ExitStatus::exit_code() const { return exited() ? WEXITSTATUS(raw_) : -1; }

std::optional<int> ExitStatus::signal() const {
    if (!WIFSIGNALED(raw_)) return std::nullopt;
    return WTERMSIG(raw_);
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

Child::~Child() {
    if (pid_ > 0) (void)wait();
}

Result<ExitStatus> Child::wait() {
    pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return Error::from_errno(ECHILD);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Error::from_errno(errno);
    return ExitStatus(status);
}

Result<Child> spawn(const Command& command) {
    Spawning spawning;
    TRY(spawning.prepare(command.working_dir));
    std::vector<std::string> environment = child_environment(command);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = command.executable.string();
    char* argv[] = {program.data(), nullptr};

    pid_t pid = -1;
    // glibc reports a failed chdir or exec of the child here, as its errno.
    if (int code = posix_spawn(&pid, program.c_str(), spawning.actions(), spawning.attributes(), argv, envp.data()))
        return Error::from_errno(code);
    return Child(pid);
}

} // namespace talvenor
