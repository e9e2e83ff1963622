#pragma once
// Many HTTP requests in flight at once on one curl multi handle: up to a set
// number of connections to a server, multiplexed over HTTP/2 where the server
// offers it. Bodies are pushed to each request's handler as they arrive, so
// nothing is held beyond curl's receive buffers, and one shared rate limit
// can hold all of them together to a budget.
//
// A Transfers object is used from one thread; the handlers run on it, inside
// `poll`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

    // Holds the bodies of all requests together to this many bytes per
    // second; 0 lifts the limit. Takes effect at the next poll.
    void set_rate(std::uint64_t bytes_per_second);

    struct State; // opaque; public only so that curl's callbacks can name it

private:
    explicit Transfers(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace talvenor
