#include "support/waiting.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace talvenor::test {

Fifo::Fifo(std::filesystem::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    // Opened for both, so that it never waits for the other end.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + path_.string());
}

Fifo::~Fifo() {
    ::close(fd_);
    std::filesystem::remove(path_);
}

void Fifo::send() {
    if (::write(fd_, "\n", 1) != 1) throw std::runtime_error("write " + path_.string());
}

bool Fifo::wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd_, POLLIN, 0};
        int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char byte = 0;
        // Everything up to the end of the line the child wrote.
        while (::read(fd_, &byte, 1) == 1 && byte != '\n') {}
        return true;
    }
}

} // namespace talvenor::test
