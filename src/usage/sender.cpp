#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/http.h"
#include "usage/internal.h"
#include "usage/usage.h"

namespace talvenor::usage {

namespace fs = std::filesystem;

namespace {

// True while a sender thread runs, guarded by a lock of its own so that
// recording an event never waits for FILE and ACTIVE at once.
struct Active {
    std::mutex lock;
    std::condition_variable cleared;
    bool value = false;
    std::uint64_t started = 0;
};
Active ACTIVE;

struct Job {
    fs::path path;
    Options options;
};

void run(std::unique_ptr<Job> job) {
    pthread_setname_np(pthread_self(), "stats");
    (void)send(job->path, job->options);
    // The job's copies, the clock above all, may refer to things that end
    // once ACTIVE reads false; they go first.
    job.reset();
    std::lock_guard guard(ACTIVE.lock);
    ACTIVE.value = false;
    // Under the lock, so that a waiter that sees false cannot outlive the
    // condition variable's last use here.
    ACTIVE.cleared.notify_all();
}

std::optional<Message> first_pending(const fs::path& path) {
    std::lock_guard guard(FILE);
    auto record = load(path);
    if (!record || record->pending.empty()) return std::nullopt;
    return record->pending.front();
}

enum class Delivered { removed, stop };

// Removes the delivered message by its event code, unless statistics were
// switched off, or off and on again, while the request was under way.
Result<Delivered> remove_delivered(const fs::path& path, const Message& message) {
    std::lock_guard guard(FILE);
    auto record = load(path);
    if (!record || record->client != message.client) return Delivered::stop;
    std::erase_if(record->pending, [&](const Message& m) { return m.id == message.id; });
    TRY(save(path, *record));
    return Delivered::removed;
}

} // namespace

void start_sender(const fs::path& path, const Options& options) {
    std::lock_guard guard(ACTIVE.lock);
    if (ACTIVE.value) return;
    ACTIVE.value = true;
    try {
        // Not the pool's: the sender outlives the call that starts it and
        // waits on the network, where a pool worker must never wait.
        std::thread(run, std::make_unique<Job>(Job{path, options})).detach();
        ++ACTIVE.started;
    } catch (...) {
        ACTIVE.value = false;
        ACTIVE.cleared.notify_all();
    }
}

Result<void> send(const fs::path& path, const Options& options) {
    // One client for the whole run, so its connection carries every request.
    auto client = TRY(HttpClient::create());
    while (true) {
        auto message = first_pending(path);
        if (!message) return {};
        // The body is never read; dropping the response ends the exchange.
        int status =
            TRY(client.post(options.collector, "application/json", encode(*message), options.timeout)).status();
        if (status != 204 && status != 400) return Error("collector unavailable");
        auto outcome = TRY(remove_delivered(path, *message));
        if (outcome == Delivered::stop) return {};
    }
}

void forget_at_collector(const std::string& client, const Options& options) {
    auto http = HttpClient::create();
    if (!http) return;
    HttpRequest request;
    request.method = "DELETE";
    request.url = options.collector + "/" + client;
    request.timeout = options.timeout;
    request.deadline = Deadline::whole;
    (void)http->send(std::move(request));
}

void wait_idle() {
    std::unique_lock guard(ACTIVE.lock);
    ACTIVE.cleared.wait(guard, [] { return !ACTIVE.value; });
}

bool wait_for_sender(std::chrono::milliseconds limit) {
    std::unique_lock guard(ACTIVE.lock);
    return ACTIVE.cleared.wait_for(guard, limit, [] { return !ACTIVE.value; });
}

std::uint64_t senders_started() {
    std::lock_guard guard(ACTIVE.lock);
    return ACTIVE.started;
}

} // namespace talvenor::usage
