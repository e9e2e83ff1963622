#pragma once
// What a launcher's libraries leave in the process for a child to inherit,
// made on purpose for as long as an `Inheritance` lives: a descriptor
// without close-on-exec, SIGPIPE ignored and SIGUSR2 blocked in the calling
// thread. The program TALVENOR_SPAWN_PROBE, started in their presence,
// writes what it got into "inherited.txt" in its working directory.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace talvenor::test {

class Inheritance {
public:
    Inheritance() {
        int fd = ::open("/dev/null", O_RDONLY);
        // Far above 0-2, even in a test runner that has closed one of them.
        leaked_ = ::fcntl(fd, F_DUPFD, 10);
        ::close(fd);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &pipe_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        ::pthread_sigmask(SIG_BLOCK, &block, &mask_);
    }
    ~Inheritance() {
        ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
        ::sigaction(SIGPIPE, &pipe_, nullptr);
        ::close(leaked_);
    }
    Inheritance(const Inheritance&) = delete;
    Inheritance& operator=(const Inheritance&) = delete;

    // What the probe writes when the child got only the standard streams
    // (those of them this process has), default dispositions and no mask.
    static std::string clean() {
        std::string out = "descriptors";
        for (int fd = 0; fd <= 2; ++fd)
            if (::fcntl(fd, F_GETFD) != -1) out += " " + std::to_string(fd);
        return out + "\nnot default\nblocked\n";
    }

private:
    int leaked_ = -1;
    struct sigaction pipe_ {};
    sigset_t mask_{};
};

} // namespace talvenor::test
