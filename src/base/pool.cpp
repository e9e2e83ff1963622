/*
 * Runs tasks from one shared queue on a few threads started at first use. A group counts its tasks
 * from queueing to completion, and whoever waits on it takes that group's tasks out of the queue
 * before sleeping. The queue, the counts and the stop flag are shared under one mutex, which is
 * released while a task's body runs.
 */
#include "base/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace talvenor {

// Beyond a few threads the disk, not the processor, limits every job given
// to the pool.
constexpr std::size_t MAX_WORKERS = 3;

class Pool {
public:
    static Pool& get() {
        static Pool pool;
        return pool;
    }

    std::size_t workers() const { return threads_.size(); }

    void run(TaskGroup& group, std::function<void()> task) {
        {
            std::lock_guard guard(mutex_);
            ++group.pending_;
            queue_.push_back({&group, std::move(task)});
        }
        work_.notify_one();
    }

    void wait(TaskGroup& group) {
        std::unique_lock guard(mutex_);
        while (group.pending_ > 0) {
            auto mine = std::find_if(queue_.begin(), queue_.end(), [&](const Task& t) { return t.group == &group; });
            // Nothing of this group is queued, so its remaining tasks are running on other
            // threads; the last to finish wakes this one.
            if (mine == queue_.end()) {
                done_.wait(guard);
                continue;
            }
            Task task = std::move(*mine);
            queue_.erase(mine);
            execute(guard, task);
        }
    }

private:
    struct Task {
        TaskGroup* group;
        std::function<void()> body;
    };

    Pool() {
        std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // One core is left for the thread that waits: 2 cores give 1 worker, 8 give 3, and an
        // unknown count (0) still gives 1.
        std::size_t count = std::min(MAX_WORKERS, cores > 1 ? cores - 1 : 1);
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
    }

    ~Pool() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    void execute(std::unique_lock<std::mutex>& guard, Task& task) {
        guard.unlock();
        task.body();
        guard.lock();
        // The last touch of the group, made under the lock: once a waiter sees zero, the group may
        // be destroyed.
        if (--task.group->pending_ == 0) done_.notify_all();
    }

    void serve() {
        std::unique_lock guard(mutex_);
        while (true) {
            work_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            Task task = std::move(queue_.front());
            queue_.pop_front();
            execute(guard, task);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::size_t pool_width() { return Pool::get().workers() + 1; }

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::run(std::function<void()> task) { Pool::get().run(*this, std::move(task)); }

void TaskGroup::wait() { Pool::get().wait(*this); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
    TaskGroup group;
    // Capturing body by reference holds because the wait below ends before it goes out of scope.
    for (std::size_t i = 0; i < count; ++i) group.run([&body, i] { body(i); });
    group.wait();
}

} // namespace talvenor
