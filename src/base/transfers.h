#pragma once
// Many HTTP requests in flight at once on one curl multi handle: up to a set
// number of connections to a server, each carrying at most a set number of
// streams where the server offers HTTP/2. Bodies are pushed to each
// request's handler as they arrive, so nothing is held beyond curl's receive
// buffers, and one shared rate limit can hold all of them together to a
// budget.
//
// A Transfers object is used from one thread; the handlers run on it, inside
// `poll`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace talvenor {

struct TransferOptions {
    HttpOptions http;
    std::size_t connections = 8;
    // Requests one HTTP/2 connection carries at once. A long path limits
    // each TCP connection, so requests are spread over all connections
    // rather than piled onto the first that multiplexes.
    std::size_t streams = 1;
    // The connections, TLS sessions and names shared with a blocking client
    // (HttpClient::share), so the first request goes out on its warm
    // connection and new ones resume its TLS session; none for a pool of
    // their own.
    std::shared_ptr<detail::HttpShare> share;
};

class Transfers {
public:
    using Id = std::uint64_t;
    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Handlers {
        // Called once the status and headers are in; an error ends the
        // request with that error.
        std::function<Result<void>(int status, const Headers& headers)> on_headers;
        // Called with each piece of the body, in order; an error ends the
        // request with that error.
        std::function<Result<void>(std::span<const std::uint8_t> bytes)> on_body;
        // The body's length as asked for. Bytes beyond it are never handed
        // on, and once it has arrived the request ends, whatever the server
        // sends after it or however long it keeps the answer open.
        std::optional<std::uint64_t> length;
    };

    struct Finished {
        Id id;
        // The first handler error, else curl's transport error, else success.
        Result<void> result;
    };

    static Result<Transfers> create(TransferOptions options);
    Transfers(Transfers&&) noexcept;
    Transfers& operator=(Transfers&&) noexcept;
    ~Transfers();

    Result<Id> start(const HttpRequest& request, Handlers handlers);
    // Ends a request at once; it is never reported as finished.
    void cancel(Id id);

    // Moves every request along and returns those that ended, waiting at most
    // `wait` for something to happen.
    Result<std::vector<Finished>> poll(std::chrono::milliseconds wait);
    // Ends the wait of a `poll` at once; the one call that any thread may make.
    void wake();

    // Holds the bodies of all requests together to this many bytes per
    // second; 0 lifts the limit. Takes effect at the next poll.
    void set_rate(std::uint64_t bytes_per_second);

    // Whether an answer has come over HTTP/2, so that a connection carries
    // more than one request at a time.
    bool multiplexed() const;

    struct State; // opaque; public only so that curl's callbacks can name it

private:
    explicit Transfers(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace talvenor
