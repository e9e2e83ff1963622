#pragma once
// The one pool of worker threads of the process: hashing and copying that
// can run side by side (the installer's checks, the reuse index, the final
// verification, the publisher's packing) go through it, so that the number
// of threads stays a property of the machine, not of the caller.

#include <cstddef>
#include <functional>

namespace talvenor {

// The number of threads that work on a group's tasks, the caller of `wait`
// included.
std::size_t pool_width();

// Tasks run in the pool until `wait` returns; the waiting thread runs the
// group's queued tasks itself, so a group never waits for a busy pool. A
// group is used from one thread; its tasks may run on any.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Waits: a task must never outlive what it refers to.
    ~TaskGroup();

    void run(std::function<void()> task);
    void wait();

private:
    friend class Pool;
    std::size_t pending_ = 0; // guarded by the pool's mutex
};

// Runs body(i) for every i below count on the pool and waits.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

} // namespace talvenor
