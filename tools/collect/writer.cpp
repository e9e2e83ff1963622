/*
 * Stores queued changes in batches on one thread. submit adds a job and wakes the thread, which
 * takes the whole queue, applies it as one transaction, posts an answer per job and signals
 * `notify_`; take then collects the answers. The lock covers the two lists and the stop flag but
 * not the database work, so submit and take do not wait for a commit.
 */
#include "collect/writer.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace talvenor::collect {

// The thread starts here, so `thread_` must stay the last member: run() uses all the others at
// once.
Writer::Writer(Store& store, std::function<std::uint64_t()> clock, int notify)
    : store_(store), clock_(std::move(clock)), notify_(notify), thread_([this] { run(); }) {}

Writer::~Writer() {
    {
        // Set under the lock, so the change cannot fall between the thread's check and its sleep
        // and be missed.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void Writer::submit(Job job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
}

std::vector<Writer::Done> Writer::take() {
    std::lock_guard guard(lock_);
    return std::exchange(done_, {});
}

void Writer::run() {
    pthread_setname_np(pthread_self(), "writer");
    std::vector<Job> batch;
    std::vector<Change> changes;
    while (true) {
        {
            std::unique_lock guard(lock_);
            queued_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return; // stopping, and nothing is left to store
            batch.swap(jobs_);
        }
        changes.clear();
        for (Job& job : batch) changes.push_back(std::move(job.change));
        auto applied = store_.apply(changes, clock_());
        // An outage is reported when it begins and when it ends, not once
        // per request.
        if (!applied && !failing_) std::fprintf(stderr, "talvenor-collect: %s\n", applied.error().text().c_str());
        if (applied && failing_) std::fprintf(stderr, "talvenor-collect: the database takes events again\n");
        failing_ = !applied;
        {
            std::lock_guard guard(lock_);
            // A batch shares one outcome: if three jobs went into a failed transaction, all three
            // get false.
            for (const Job& job : batch) done_.push_back({job.fd, job.serial, applied.has_value()});
        }
        batch.clear();
        // Written after the answers are posted, so whoever wakes finds them. An eventfd takes an
        // 8-byte number.
        std::uint64_t one = 1;
        (void)!::write(notify_, &one, sizeof one);
    }
}

} // namespace talvenor::collect
