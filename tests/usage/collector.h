#pragma once
// A collector on 127.0.0.1 for the sender's tests: it answers with the
// statuses it is told, one per request (the last one repeats), records every
// request, and can hold requests until the test lets them go.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::test {

struct Received {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

class Collector {
public:
    explicit Collector(std::vector<int> statuses = {204}) : statuses_(statuses.begin(), statuses.end()) {
        server_.Post(
            ".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
        server_.Get(
            ".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
        server_.Delete(
            ".*", [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing to a server that has not started its loop yet,
        // so the destructor could wait forever without this.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }

    ~Collector() {
        release();
        server_.stop();
        thread_.join();
    }

    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/measure"; }

    // Requests that arrive from now on wait inside the handler until release().
    void hold() {
        std::lock_guard guard(lock_);
        holding_ = true;
    }

    void release() {
        std::lock_guard guard(lock_);
        holding_ = false;
        changed_.notify_all();
    }

    // Waits until `n` requests have arrived; a generous bound keeps a broken
    // sender from hanging the suite, it is not part of any assertion.
    bool wait_for(std::size_t n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return received_.size() >= n; });
    }

    std::vector<Received> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

private:
    void answer(const httplib::Request& request, httplib::Response& response) {
        int status;
        {
            std::unique_lock guard(lock_);
            received_.push_back({request.method, request.path, request.get_header_value("Content-Type"), request.body});
            status = statuses_.front();
            if (statuses_.size() > 1) statuses_.pop_front();
            changed_.notify_all();
            changed_.wait(guard, [&] { return !holding_; });
        }
        response.status = status;
        if (status >= 300 && status < 400) response.set_header("Location", "/elsewhere");
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<int> statuses_;
    std::vector<Received> received_;
    bool holding_ = false;
};

} // namespace talvenor::test
