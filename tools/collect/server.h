#pragma once
// talvenor-collect serve: the HTTP service that takes the launcher's events.
// It runs behind the site's web server, which terminates TLS and limits
// requests per address; the collector never looks at a sender's address.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "collect/store.h"

namespace talvenor::collect {

struct ServerOptions {
    // A numeric address and port, "127.0.0.1:8787" or "[::1]:8787"; port 0
    // takes a free one.
    std::string listen = "127.0.0.1:8787";
    // Connections open at once; one more is answered 503 and closed.
    std::size_t max_connections = 512;
    // How long a connection may take to send a whole request, counted from
    // its opening or from the previous answer; a slower one is closed.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

using StoreOpener = std::function<Result<std::unique_ptr<Store>>()>;

// Serves until SIGTERM or SIGINT, then answers what it has taken and
// returns. The store is opened only once the address is bound, so that a
// collector that cannot listen creates no database. Once listening it prints
// "listening on ADDRESS:PORT" on standard output. Those two signals must be
// blocked in every thread of the process before any thread but the caller
// starts.
Result<void> serve(const StoreOpener& open, const ServerOptions& options);

} // namespace talvenor::collect
