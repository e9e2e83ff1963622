#pragma once
// An in-process HTTP(S) server on 127.0.0.1 for tests that need a server to
// misbehave on purpose: wrong statuses, wrong headers, extra bytes, stalls.
// Header-only; a test directory that uses it links cpp-httplib.
//
//   HttpServer server;
//   server.get("/x", [](const httplib::Request&, httplib::Response& r) { ... });
//   server.start();
//   ... server.url() + "/x" ...

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvenor::test {

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Plain HTTP.
    HttpServer() : server_(std::make_unique<httplib::Server>()) { configure(); }
    // HTTPS with the given PEM certificate chain and private key.
    HttpServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : server_(std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str())), tls_(true) {
        if (!server_->is_valid()) throw std::runtime_error("cannot load " + certificate.string());
        configure();
    }

    ~HttpServer() { stop(); }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The handler's answer goes out as written: the server's own handling of
    // Range requests is switched off, so a test decides status, Content-Range
    // and body itself.
    void get(const std::string& pattern, Handler handler) { server_->Get(pattern, raw(std::move(handler))); }
    void post(const std::string& pattern, Handler handler) { server_->Post(pattern, raw(std::move(handler))); }

    void start() {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
        // The socket listens from here on; connections wait in its backlog
        // until the thread accepts them.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // A stop() before the thread runs would not reach it; wait for it.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    // "http://127.0.0.1:PORT" (or https), without a trailing "/".
    std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

    // Called from a handler: holds the answer back until the server stops or
    // `limit` passes, whichever comes first. A stalled server, without
    // keeping a test waiting after it is done.
    void stall(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, limit, [this] { return stopping_; });
    }
    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    httplib::Server& native() { return *server_; }

private:
    void configure() {
        // Short keep-alive so a client that keeps its connection open cannot
        // hold up the server's shutdown for long.
        server_->set_keep_alive_timeout(1);
    }

    static Handler raw(Handler handler) {
        return [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
            // The request object is the server's own, not const at its origin.
            const_cast<httplib::Request&>(request).ranges.clear();
            handler(request, response);
        };
    }

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
};

// The bytes [from, to] a request asks of an object, as a correct server reads its Range.
inline std::pair<std::uint64_t, std::uint64_t> range_of(const std::string& object, const httplib::Request& q) {
    std::uint64_t from = 0, to = object.size() - 1;
    std::sscanf(q.get_header_value("Range").c_str(), "bytes=%lu-%lu", &from, &to);
    return {from, to};
}

// Answers a request for an object as a correct server does: whole, or the range asked for.
inline void serve_range(const std::string& object, const httplib::Request& q, httplib::Response& r) {
    if (!q.has_header("Range")) return r.set_content(object, "application/octet-stream");
    auto [from, to] = range_of(object, q);
    r.status = 206;
    r.set_header("Content-Range",
                 "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(object.size()));
    r.set_content(object.substr(from, to - from + 1), "application/octet-stream");
}

} // namespace talvenor::test
