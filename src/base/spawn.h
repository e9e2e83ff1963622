#pragma once
// The one way the launcher starts a program (the game, a handed-off
// launcher) and waits for it. The child gets a clean start whatever the
// launcher's libraries did to the process: only standard input, output and
// error are open, every signal has its default disposition and none is
// blocked.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talvenor {

// How a child ended: the platform's raw wait status, read only through the
// platform's own macros.
class ExitStatus {
public:
    explicit ExitStatus(int raw) : raw_(raw) {}

    int raw() const { return raw_; }
    // Ended by itself, with an exit code.
    bool exited() const;
    int exit_code() const;
    // Ended by itself with exit code 0.
    bool succeeded() const { return exited() && exit_code() == 0; }
    // The signal that killed it, if one did.
    std::optional<int> signal() const;
    // Killed by a signal and left a core dump.
    bool core_dumped() const;

private:
    int raw_;
};

struct Command {
    std::filesystem::path executable; // started with no arguments
    std::filesystem::path working_dir;
    // Set in the child's environment over this process's own, which it
    // otherwise inherits unchanged.
    std::vector<std::pair<std::string, std::string>> environment;
};

// A started child process, waited for at most once. Dropping one that was
// not waited for waits for it, so no child is ever left unreaped.
class [[nodiscard]] Child {
public:
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        return *this;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Blocks until the child has ended. A failure (the child was reaped
    // elsewhere) is the system's error.
    Result<ExitStatus> wait();

private:
    friend Result<Child> spawn(const Command& command);
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Starts the command; a failure to start (a missing file, no exec
// permission, a bad format, a missing working directory) is the system's
// error.
Result<Child> spawn(const Command& command);

} // namespace talvenor
