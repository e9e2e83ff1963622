#pragma once
// Ways for a test to wait on the thing it waits for, not on the clock: the
// deadlines are only there so that a broken run ends, and lie far beyond
// any machine's slowest honest run.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/fixtures.h"

namespace talvenor::test {

// How long any wait here gives a condition that should hold in well under
// a second.
inline constexpr std::chrono::minutes GENEROUS{2};

// A condition a thread of the test raises once and others wait for.
class Flag {
public:
    void raise() {
        std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool raised() {
        std::lock_guard lock(mutex_);
        return raised_;
    }
    // False when the flag stayed down for `limit`.
    bool wait(std::chrono::milliseconds limit = GENEROUS) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// A named pipe through which a child process (a game the test started, a
// shell script) and the test signal each other: `echo > PATH` raises it
// for the test, and `read -r _ < PATH` waits until the test calls `send`.
// The test holds it open for reading and writing, so neither side's open
// ever blocks, and a reader left waiting sees the end of the file once the
// test is gone. Started children do not inherit it.
class Fifo {
public:
    explicit Fifo(std::filesystem::path path);
    ~Fifo();
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // One line for a child that reads.
    void send();
    // Takes one line that a child wrote; false when none came in `limit`.
    bool wait(std::chrono::milliseconds limit = GENEROUS);

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace talvenor::test
