#pragma once
// The one thread that writes to the store. Changes queue up while a commit
// is under way and go into the next transaction together (a group commit),
// so one flush to disk answers every sender that waited for it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "collect/store.h"

namespace talvenor::collect {

class Writer {
public:
    struct Job {
        int fd;               // the connection that waits for the answer
        std::uint64_t serial; // and which one of the connections on that descriptor
        Change change;
    };
    struct Done {
        int fd;
        std::uint64_t serial;
        bool stored; // false: the transaction failed
    };

    // `notify` is written to (an eventfd) whenever answers are ready.
    Writer(Store& store, std::function<std::uint64_t()> clock, int notify);
    ~Writer(); // finishes the queued jobs first
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void submit(Job job);
    // The answers since the last call.
    std::vector<Done> take();

private:
    void run();

    Store& store_;
    std::function<std::uint64_t()> clock_;
    int notify_;
    std::mutex lock_;
    std::condition_variable queued_;
    std::vector<Job> jobs_;
    std::vector<Done> done_;
    bool stopping_ = false;
    bool failing_ = false; // only the writer thread reads and writes it
    std::thread thread_;
};

} // namespace talvenor::collect
